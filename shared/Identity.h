#pragma once
#include <string>
#include <string_view>

namespace velmora::identity {

inline constexpr std::string_view appBundleIdentifier = "us.orlent.Velmora";
inline constexpr std::string_view agentBundleIdentifier = "us.orlent.Velmora.mount-agent";
inline constexpr std::string_view helperBundleIdentifier = "us.orlent.Velmora.helper";

// Service names (the Mach service names on macOS; here they name the sockets and registrations).
inline constexpr std::string_view helperServiceName = "us.orlent.Velmora.helper";
inline constexpr std::string_view agentServiceName = "us.orlent.Velmora.mount-agent";
inline constexpr std::string_view helperPlistName = "us.orlent.Velmora.helper.plist";
inline constexpr std::string_view agentPlistName = "us.orlent.Velmora.mount-agent.plist";

// The executables of the three programs.
inline constexpr std::string_view appExecutableName = "Velmora";
inline constexpr std::string_view agentExecutableName = "VelmoraMountAgent";
inline constexpr std::string_view helperExecutableName = "us.orlent.Velmora.helper";

inline constexpr std::string_view marketingVersion = "1.0.1";
inline constexpr int buildNumber = 2;

// "1.0.1+2": formed once, kept for the life of the process.
const std::string& versionString();

// The helper's fixed socket path (a build option).
std::string helperSocketPath();
// The folder the installed Velmora executables live in (a build option).
std::string installedBinaryDirectory();

} // namespace velmora::identity
