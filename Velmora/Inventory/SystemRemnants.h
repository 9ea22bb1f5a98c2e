#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velmora/Inventory/RemovedSoftware.h"
#include "Velmora/Inventory/VendorKeys.h"

namespace velmora {

// (folder path, owner name) for folders directly inside the system Library folders that belong to
// removed software or to a maker no installed application accounts for. Cancellable.
std::vector<std::pair<std::string, std::string>> systemWideRemnants(const StringSet& knownVendorKeys,
                                                                    const RemovedSoftware& removed);

// The maker named by the signatures of the bundles and programs inside a folder, else by the
// package that installed it.
std::optional<std::string> inferFolderOwner(const std::string& folder);
// Up to 8 bundles found two levels deep, else the first 4 executable programs.
std::vector<std::string> ownerSampleFiles(const std::string& folder);
// The package database says an Apple package installed the path.
bool isApplePackagedPath(const std::string& path);

} // namespace velmora
