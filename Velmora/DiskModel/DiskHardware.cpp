/*
 * Reads whole-disk facts from the block-device layer and adds SMART health by running smartctl.
 * ofDevice copies the base facts and asks smartctl only for disks that are neither virtual nor
 * loop. listPhysicalDrives calls ofDevice for each whole disk, and listExternalDrives filters that
 * list further.
 */
#include "Velmora/DiskModel/DiskHardware.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/BlockDevices.h"
#include "platform/Process.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readSmartStatus(const DriveProbeRoots& roots, const std::string& name) {
    // A missing or non-executable tool means unknown health rather than failing health, so no
    // process is started.
    if (roots.smartctl.empty() || access(roots.smartctl.c_str(), X_OK) != 0) return std::nullopt;
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds(roots.smartTimeoutMs);
    // Caps the captured output at 1 MiB (1 << 20 bytes).
    o.maxCapture = 1u << 20;
    // smartctl's exit status is a bit mask of findings; the JSON answer is what counts.
    auto r = runProcess(roots.smartctl, {"-H", "-j", "/dev/" + name}, o);
    if (!r.started || r.timedOut || r.cancelled) return std::nullopt;
    // Parsing without exceptions gives a discarded value on bad output, which fails the is_object
    // check below, so malformed JSON also reads as unknown.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("smart_status") || !j["smart_status"].is_object()) return std::nullopt;
    const auto& s = j["smart_status"];
    if (!s.contains("passed") || !s["passed"].is_boolean()) return std::nullopt;
    return s["passed"].get<bool>() ? std::string("Verified") : std::string("Failing");
}

FlashDrive driveOf(const DiskHardware& h, const DriveProbeRoots&) {
    return {h.device, h.model, h.capacity, h.isRemovable, h.busProtocol, h.isInternal};
}

} // namespace

std::string wholeDiskIdentifier(const std::string& kernelName, const DriveProbeRoots& roots) {
    return blockdev::wholeDiskOf(kernelName, roots.blockRoots());
}

std::optional<DiskHardware> DiskHardware::ofDevice(const std::string& kernelName, const DriveProbeRoots& roots) {
    auto f = blockdev::diskFacts(kernelName, roots.blockRoots());
    if (!f) return std::nullopt;
    DiskHardware h;
    // Assigning through the base reference fills only the inherited facts; smartStatus stays empty
    // until the next line.
    static_cast<blockdev::DiskFacts&>(h) = std::move(*f);
    if (!h.isVirtual && h.busProtocol != "loop") h.smartStatus = readSmartStatus(roots, h.device);
    return h;
}

std::vector<FlashDrive> listPhysicalDrives(const DriveProbeRoots& roots) {
    std::vector<FlashDrive> out;
    for (const std::string& name : blockdev::wholeDisks(roots.blockRoots())) {
        auto h = DiskHardware::ofDevice(name, roots);
        if (h && !h->isVirtual) out.push_back(driveOf(*h, roots));
    }
    // A stable sort keeps enumeration order among equal ids.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

std::vector<FlashDrive> listExternalDrives(const DriveProbeRoots& roots) {
    std::vector<FlashDrive> out;
    const auto startup = blockdev::startupDisk(roots.blockRoots());
    // Keeps removable, non-internal drives other than the startup disk. The source list already
    // excludes virtual disks and is sorted by id.
    for (const FlashDrive& d : listPhysicalDrives(roots))
        if (d.isRemovable && !d.isInternal && d.id != startup) out.push_back(d);
    return out;
}

} // namespace velmora
