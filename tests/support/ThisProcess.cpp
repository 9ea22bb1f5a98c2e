/*
 * Process-level test helpers: the running executable's path from /proc/self/exe, and a guard that
 * swaps TZ.
 */
#include "tests/support/ThisProcess.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace velmora::test {

std::string selfExecutable() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator, so its returned length bounds the string; a failure gives "".
    return std::string(buf, size_t(n > 0 ? n : 0));
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (old_)
        setenv("TZ", old_->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace velmora::test
