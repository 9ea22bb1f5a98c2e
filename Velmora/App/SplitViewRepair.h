#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class UserDefaults;

// The numbers of one saved frame string: pieces between commas, trimmed of spaces and tabs, each
// read whole as a C-locale floating-point number; pieces that are not numbers are left out.
std::vector<double> frameNumbers(const std::string& frame);

// The tallest attached screen's full height, or 1200 with no screen.
double tallestScreenHeight();

// Removes every saved split-view frame key ("NSSplitView Subview Frames…") holding a frame taller
// than `limit`; answers the keys removed.
std::vector<std::string> repairSplitViewState(UserDefaults& defaults, double limit);

} // namespace velmora
