/*
 * Declares the helper's nineteen operations and the two one-way progress messages. Each entry
 * lists its argument and reply types and, for long operations, a work name. Lookup by selector
 * searches only the helper table. Value checks are looser than the agent's: booleans accept any
 * number, and integers are range-checked against signed 32 or 64 bits. `wireBool` and
 * `wireStrings` read values back, and the executable lists name the installed programs at each end
 * of the helper's socket.
 */
#include "shared/HelperProtocol.h"

#include <limits>

#include "platform/Places.h"
#include "shared/Identity.h"
#include "shared/WireCheck.h"

namespace velmora::helperproto {

using Json = nlohmann::json;

const std::vector<OperationDecl>& helperProtocol() {
    using W = WireType;
    // Built once as a static. A non-empty work name marks a long operation and equals the
    // selector's first word, for example "cloneDisk" for cloneDiskFromDisk.
    static const std::vector<OperationDecl> decls = {
        {op::performMaintenance, {W::string}, {W::boolean, W::string, W::int64}, "performMaintenance"},
        {op::helperVersion, {}, {W::string}, ""},
        {op::shutdown, {}, {W::boolean}, ""},
        {op::moveItemsToTrash, {W::stringArray, W::string}, {W::stringArray}, ""},
        {op::flashImage, {W::string, W::string, W::boolean, W::boolean}, {W::boolean, W::string}, "flashImage"},
        {op::cloneDisk, {W::string, W::string, W::boolean, W::boolean}, {W::boolean, W::string}, "cloneDisk"},
        {op::cloneDiskContents, {W::string, W::string, W::boolean}, {W::boolean, W::string}, "cloneDiskContents"},
        {op::cancelFlash, {}, {W::boolean}, ""},
        {op::firstAid, {W::string, W::boolean}, {W::boolean, W::string}, "firstAid"},
        {op::createMountpoint, {W::string, W::int64}, {W::string}, ""},
        {op::emptyTrash, {W::stringArray}, {W::boolean, W::string}, "emptyTrash"},
        {op::signalProcess, {W::int32, W::int32}, {W::boolean, W::string}, ""},
        {op::processMemory, {}, {W::dictionaryArray}, ""},
        {op::setLaunchdEnabled, {W::string, W::boolean}, {W::boolean, W::string}, ""},
        {op::setProcessPriority, {W::int32, W::int32}, {W::boolean, W::string}, ""},
        {op::listChildren, {W::string, W::boolean}, {W::stringArray}, ""},
        {op::sizesOfPaths, {W::stringArray}, {W::stringToNumber}, ""},
        {op::existing, {W::stringArray}, {W::stringArray}, ""},
        {op::backgroundItems, {}, {W::string}, ""},
    };
    return decls;
}

const std::vector<OperationDecl>& flashProgressProtocol() {
    using W = WireType;
    // The reply lists are empty because these messages get no answer.
    static const std::vector<OperationDecl> decls = {
        {op::flashDidProgress, {W::string, W::int64, W::int64}, {}, ""},
        {op::taskDidProgress, {W::string, W::int64, W::int64}, {}, ""},
    };
    return decls;
}

// Only helperProtocol is searched, so the progress selectors give nullptr here.
const OperationDecl* findHelperOperation(std::string_view selector) {
    for (auto& d : helperProtocol())
        if (d.selector == selector) return &d;
    return nullptr;
}

namespace {
bool isInt64(const Json& v) {
    // The JSON parser stores non-negative integers as unsigned, so only those need the range
    // check: 9223372036854775807 passes and 9223372036854775808 fails. Floats fail both tests.
    if (v.is_number_integer() && !v.is_number_unsigned()) return true;
    return v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
}

bool conformsOne(WireType t, const Json& v) {
    switch (t) {
    case WireType::string: return v.is_string();
    case WireType::stringArray:
        if (!v.is_array()) return false;
        for (auto& e : v)
            if (!e.is_string()) return false;
        return true;
    // Any number counts as a boolean, a float such as 0.5 included.
    case WireType::boolean: return v.is_boolean() || v.is_number();
    case WireType::int32:
        // The isInt64 test comes first so the get<int64_t> reads below are in range: 2147483648
        // fails and -2147483648 passes.
        if (!isInt64(v)) return false;
        return v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
               v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
    case WireType::int64: return isInt64(v);
    case WireType::dictionaryArray:
        if (!v.is_array()) return false;
        for (auto& e : v)
            if (!e.is_object()) return false;
        return true;
    // An empty object conforms; values may be any number, floats included.
    case WireType::stringToNumber:
        if (!v.is_object()) return false;
        for (auto& [k, e] : v.items())
            if (!e.is_number()) return false;
        return true;
    }
    return false;
}
} // namespace

bool conforms(const std::vector<WireType>& types, const Json& values) {
    return wire::conformsEach(types, values, conformsOne);
}

// Unsigned is tested before signed because is_number_integer is true for both. 0.0 reads as false
// and -1 as true; strings, null and any other type read as false.
bool wireBool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0;
    return false;
}

std::vector<std::string> wireStrings(const Json& value) {
    std::vector<std::string> out;
    // A non-array gives an empty list, and non-string elements are skipped: ["a",1,"b"] gives
    // {"a","b"}.
    if (!value.is_array()) return out;
    for (auto& e : value)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::vector<std::string> helperClientExecutables() {
    auto dir = identity::installedBinaryDirectory();
    // The application and the mount agent are the helper's two permitted callers.
    return {places::joinPath(dir, identity::appExecutableName), places::joinPath(dir, identity::agentExecutableName)};
}

std::vector<std::string> helperServerExecutables() {
    auto dir = identity::installedBinaryDirectory();
    // Both permitted servers are looked up in the same install folder.
    return {places::joinPath(dir, identity::helperExecutableName), places::joinPath(dir, launcherExecutableName)};
}

} // namespace velmora::helperproto
