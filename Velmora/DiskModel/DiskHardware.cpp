#include "Velmora/DiskModel/DiskHardware.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/Process.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

std::optional<std::string> readText(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return trim(s);
}

std::optional<int64_t> readNumber(const fs::path& p) {
    auto t = readText(p);
    if (!t || t->empty()) return std::nullopt;
    try {
        return std::stoll(*t);
    } catch (...) {
        return std::nullopt;
    }
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The resolved sysfs path of a block device ("…/devices/pci…/block/sda").
std::string devicePath(const DriveProbeRoots& roots, const std::string& name) {
    std::error_code ec;
    auto p = fs::canonical(fs::path(roots.sysClassBlock) / name, ec);
    return ec ? std::string() : p.string();
}

bool isVirtualName(const std::string& name) {
    return startsWith(name, "loop") || startsWith(name, "ram") || startsWith(name, "zram") || startsWith(name, "dm-") ||
           startsWith(name, "md") || startsWith(name, "nbd");
}

std::string busOf(const DriveProbeRoots& roots, const std::string& name) {
    const std::string sys = devicePath(roots, name);
    if (startsWith(name, "loop")) return "loop";
    if (sys.find("/usb") != std::string::npos) return "usb";
    if (startsWith(name, "nvme")) return "nvme";
    if (startsWith(name, "vd")) return "virtio";
    if (startsWith(name, "mmcblk")) return "mmc";
    if (sys.find("/ata") != std::string::npos) return "sata";
    if (startsWith(name, "sd") || startsWith(name, "sr")) return "scsi";
    if (isVirtualName(name)) return "virtual";
    return "unknown";
}

std::optional<std::string> readSmartStatus(const DriveProbeRoots& roots, const std::string& name) {
    if (roots.smartctl.empty() || access(roots.smartctl.c_str(), X_OK) != 0) return std::nullopt;
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds(roots.smartTimeoutMs);
    o.maxCapture = 1u << 20;
    // smartctl's exit status is a bit mask of findings; the JSON answer is what counts.
    auto r = runProcess(roots.smartctl, {"-H", "-j", "/dev/" + name}, o);
    if (!r.started || r.timedOut || r.cancelled) return std::nullopt;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("smart_status") || !j["smart_status"].is_object()) return std::nullopt;
    const auto& s = j["smart_status"];
    if (!s.contains("passed") || !s["passed"].is_boolean()) return std::nullopt;
    return s["passed"].get<bool>() ? std::string("Verified") : std::string("Failing");
}

std::vector<std::string> wholeDisks(const DriveProbeRoots& roots) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(roots.sysClassBlock, ec)) {
        const std::string name = e.path().filename().string();
        if (fs::exists(e.path() / "partition")) continue;
        out.push_back(name);
    }
    return out;
}

FlashDrive driveOf(const DiskHardware& h, const DriveProbeRoots&) {
    return {h.device, h.model, h.capacity, h.isRemovable, h.busProtocol, h.isInternal};
}

} // namespace

std::string wholeDiskIdentifier(const std::string& kernelName, const DriveProbeRoots& roots) {
    const fs::path dir = fs::path(roots.sysClassBlock) / kernelName;
    std::error_code ec;
    if (fs::exists(dir / "partition", ec)) {
        // A partition's sysfs folder lies inside its disk's.
        const std::string sys = devicePath(roots, kernelName);
        if (!sys.empty()) return fs::path(sys).parent_path().filename().string();
    }
    // A mapped device stands on the devices below it: follow the first.
    std::vector<std::string> slaves;
    for (const auto& e : fs::directory_iterator(dir / "slaves", ec)) slaves.push_back(e.path().filename().string());
    std::sort(slaves.begin(), slaves.end());
    if (!slaves.empty() && slaves.front() != kernelName) return wholeDiskIdentifier(slaves.front(), roots);
    return kernelName;
}

std::optional<DiskHardware> DiskHardware::ofDevice(const std::string& kernelName, const DriveProbeRoots& roots) {
    const std::string whole = wholeDiskIdentifier(kernelName, roots);
    const fs::path dir = fs::path(roots.sysClassBlock) / whole;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::nullopt;
    DiskHardware h;
    h.device = whole;
    const std::string bus = busOf(roots, whole);
    h.busProtocol = bus;
    const std::string sys = devicePath(roots, whole);
    h.isVirtual = isVirtualName(whole) || (sys.find("/devices/virtual/") != std::string::npos);
    std::string model = trim(readText(dir / "device" / "model").value_or(""));
    if (model.empty() && startsWith(whole, "loop")) {
        // A loop device shows the image it reads.
        if (auto file = readText(dir / "loop" / "backing_file"); file && !file->empty())
            model = fs::path(*file).filename().string();
    }
    h.model = model.empty() ? whole : model;
    h.capacity = readNumber(dir / "size").value_or(0) * 512;
    if (auto rot = readNumber(dir / "queue" / "rotational")) h.isSolidState = *rot == 0;
    h.isRemovable = readNumber(dir / "removable").value_or(0) == 1 || bus == "usb";
    h.isInternal = !h.isRemovable && !h.isVirtual && bus != "usb";
    if (!h.isVirtual) h.smartStatus = readSmartStatus(roots, whole);
    return h;
}

std::vector<FlashDrive> listPhysicalDrives(const DriveProbeRoots& roots) {
    std::vector<FlashDrive> out;
    for (const std::string& name : wholeDisks(roots)) {
        auto h = DiskHardware::ofDevice(name, roots);
        if (h && !h->isVirtual) out.push_back(driveOf(*h, roots));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

std::vector<FlashDrive> listExternalDrives(const DriveProbeRoots& roots) {
    std::vector<FlashDrive> out;
    for (const FlashDrive& d : listPhysicalDrives(roots))
        if (d.isRemovable && !d.isInternal) out.push_back(d);
    return out;
}

} // namespace velmora
