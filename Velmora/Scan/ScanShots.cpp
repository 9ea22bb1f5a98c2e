// Pictures of the dashboard, Smart Scan, Empty Trash and Leftovers for velmora-shots.
#include "Velmora/App/Shots.h"

bool scanShotsPlaceholder(velmora::ShotContext&) { return true; }
static velmora::ShotScene scene("scan", scanShotsPlaceholder);
