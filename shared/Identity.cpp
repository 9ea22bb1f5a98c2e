/*
 * Builds the version string once from the marketing version and build number, and returns the
 * helper socket path and install folder fixed by build-time macros.
 */
#include "shared/Identity.h"

namespace velmora::identity {

const std::string& versionString() {
    static const std::string version = std::string(marketingVersion) + "+" + std::to_string(buildNumber);
    return version;
}

std::string helperSocketPath() { return VELMORA_HELPER_SOCKET_DEFAULT; }
std::string installedBinaryDirectory() { return VELMORA_INSTALL_BINDIR_DEFAULT; }

} // namespace velmora::identity
