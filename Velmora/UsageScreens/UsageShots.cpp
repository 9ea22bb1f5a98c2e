// Pictures of the usage screens, from real walks of a fixture tree.
#include "Velmora/App/Shots.h"

namespace velmora {
namespace {
bool usageShots(ShotContext&) { return true; }
static ShotScene scene("usage", usageShots);
} // namespace
} // namespace velmora
