#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"

namespace velmora {

// What one application left across the user's Library folder: fixed places named by its bundle
// identifier and name, its containers, scripts, group containers, crash reports and analytics logs.
// Sorted by size, largest first. An identifier or name that isn't a plain file name (empty, "." or
// "..", or holding "/") is not used as a path part, and no fixed place is one of the shared folders
// searched entry by entry (Containers, DiagnosticReports and the like).
std::vector<ScanItem> relatedFilesForApp(const std::string& library, const std::optional<std::string>& bundleID,
                                         const std::string& name, const std::optional<std::string>& teamID);

// A name read from other software that may stand as one path component.
bool isPlainFileName(const std::string& name);

} // namespace velmora
