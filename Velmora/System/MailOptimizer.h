#pragma once
#include <string>
#include <vector>

namespace velmora {

// Compacts and reindexes Mail's message index databases ("Envelope Index" in each V* folder of
// ~/Library/Mail) with the SQLite library in this process. Blocking: callers run it off the main
// thread.
namespace MailOptimizer {

struct Result {
    bool success = false;
    std::string message;
    bool operator==(const Result&) const = default;
};

std::vector<std::string> envelopeIndexes();
Result optimize();

} // namespace MailOptimizer

} // namespace velmora
