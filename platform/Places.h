#pragma once
#include <optional>
#include <string>
#include <string_view>

// Where things live: the user's home and Library folders, the app's own folders, the system root.
namespace velmora::places {

// VELMORA_HOME and VELMORA_SYSTEM_ROOT (and VELMORA_TOOLS, see ToolTable) are honoured unless the
// process turned them off; the privileged helper always turns them off.
void disableEnvironmentOverrides();
bool environmentOverridesAllowed();

// The home folder of the user the process runs as, from the password database (VELMORA_HOME
// first, for tests). Worked out once per process.
std::string realHomeDirectory();
// The home folder the password database gives the process's user ($HOME, then "/", when it has
// none); never cached.
std::string accountHomeDirectory();
// realHomeDirectory() + "/Library"; nothing checks that it exists.
std::string userLibraryDirectory();

// Test hook: replaces the home folder (and so the Library and the XDG folders); nullopt restores it.
void setHomeForTesting(std::optional<std::string> home);

// VELMORA_SYSTEM_ROOT, or "/". systemPath("/Library/Caches") joins it with an absolute path.
std::string systemRoot();
std::string systemPath(std::string_view absolutePath);
void setSystemRootForTesting(std::optional<std::string> root);

// The app's folders, created (with parents) on every call; a failure to create is ignored.
std::string applicationSupportDirectory(); // $XDG_DATA_HOME/Velmora
std::string cachesDirectory();             // $XDG_CACHE_HOME/Velmora
std::string logsDirectory();               // $XDG_STATE_HOME/Velmora
std::string configDirectory();             // $XDG_CONFIG_HOME/Velmora (user defaults)
// $XDG_DATA_HOME itself (the freedesktop Trash lives below it).
std::string dataHome();

// "~" for a leading home path only: the home itself gives "~", "home/x" gives "~/x"; anything
// else, including the home text found later in the path, is left as it is.
std::string abbreviateHome(std::string_view path, std::string_view home = realHomeDirectory());
// The inverse: "~" and a leading "~/" become the home; other paths are unchanged.
std::string expandHome(std::string_view path, std::string_view home = realHomeDirectory());

// Lexical clean-up of an absolute path: collapses "//", removes "." and resolves ".." (no
// links are followed); strips a trailing slash except for "/".
std::string standardizePath(std::string_view path);
// The last component of a path ("" for "/").
std::string lastComponent(std::string_view path);
// The parent folder ("/" for "/x" and "/").
std::string parentPath(std::string_view path);
// a + "/" + b without a doubled slash.
std::string joinPath(std::string_view a, std::string_view b);

} // namespace velmora::places
