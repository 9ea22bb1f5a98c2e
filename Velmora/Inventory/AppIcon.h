#pragma once
#include <map>
#include <optional>
#include <string>

namespace velmora {

// The keys of a desktop entry's [Desktop Entry] group (the other groups are left out).
std::map<std::string, std::string> desktopEntryKeys(const std::string& text);

// The picture file of an application, for `subject`:
// - an application bundle ("….app"): the icon its Info.plist names (CFBundleIconFile, else
//   CFBundleIconName, with ".icns" added when it has no extension) in Contents/Resources;
// - a program inside a bundle: that bundle's icon;
// - a desktop entry ("….desktop"): its Icon= key, a file path or an icon name;
// - any other path: the icon named after its last component (a program's name);
// - an icon name.
// Icon names are looked up in the hicolor theme and then every other theme below
// $XDG_DATA_HOME/icons and each $XDG_DATA_DIRS/icons (largest size first, scalable before all),
// then in /usr/share/pixmaps. Nothing when no file is found.
std::optional<std::string> appIconFile(const std::string& subject);

} // namespace velmora
