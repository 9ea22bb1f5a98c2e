#pragma once
#include <optional>
#include <string>

namespace velmora::test {

// The path of this test executable (what servers are told to trust as their client).
std::string selfExecutable();

// Sets the process's time zone (TZ) while alive, and puts the old one back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

} // namespace velmora::test
