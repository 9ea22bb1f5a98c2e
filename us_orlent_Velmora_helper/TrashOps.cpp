#include "us_orlent_Velmora_helper/TrashOps.h"

namespace velmora::helper {

std::vector<std::string> moveItemsToTrash(const Peer&, const std::vector<std::string>& paths, const std::string&) {
    return paths;
}

OkMessage emptyTrash(const Peer&, const std::vector<std::string>&) {
    return {false, "Emptying the Trash is not supported by this helper."};
}

} // namespace velmora::helper
