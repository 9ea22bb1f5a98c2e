#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Velmora/Inventory/PropertyList.h"

namespace velmora {

// What the embedded code signature of a Mach-O program says: read from the signature blob that the
// LC_CODE_SIGNATURE load command points at (the first slice of a universal file).
struct CodeSignatureInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;
    std::optional<plist::Value> entitlements;
    // Common names of the certificates in the CMS signature, the signing certificate first; empty
    // for an ad-hoc signature.
    std::vector<std::optional<std::string>> certificateCommonNames;
};

// Reads the signature of a program file, or of a bundle's main executable (Contents/MacOS/<the
// Info.plist's CFBundleExecutable>, or a framework's binary). Nothing when there is no program or
// it carries no signature.
std::optional<CodeSignatureInfo> readCodeSignature(const std::string& path);

// The program file that a bundle's signature lives in; the path itself for a file.
std::optional<std::string> mainExecutableOf(const std::string& path);

// The bundle's info dictionary (Contents/Info.plist, or Info.plist of a shallow bundle).
std::optional<plist::Value> bundleInfoDictionary(const std::string& bundle);

} // namespace velmora
