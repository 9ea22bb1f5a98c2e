#pragma once
// A home and a system root of the test's own for the startup scans, with fake macOS tools on demand.
#include <algorithm>
#include <memory>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/System/BackgroundItems.h"
#include "Velmora/System/StartupItemScanner.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"
#include "tests/support/TestSupport.h"

namespace velmora::test {

// macOS tools are absent until a test puts a fake one in place with tool().
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() + "/home";
        root = dir.path() + "/root";
        makeDirs(home + "/.config");
        makeDirs(root);
        scopedHome = std::make_unique<ScopedHome>(home);
        places::setSystemRootForTesting(root);
        for (auto* name : {"sfltool", "osascript", "launchctl"}) ToolTable::set(name, "");
        BackgroundItems::invalidate();
    }
    void TearDown() override {
        BackgroundItems::invalidate();
        Clock::setShared(nullptr);
        ToolTable::reset();
        places::setSystemRootForTesting(std::nullopt);
        scopedHome.reset();
    }
    void plist(const std::string& path, plist::Dictionary d) {
        makeDirs(places::parentPath(path));
        writeFile(path, plist::serialize(plist::Value(std::move(d)), plist::Format::xml));
    }
    const StartupItem* item(const StartupItemScanner::Result& r, const std::string& id) {
        for (auto& i : r.items)
            if (i.id == id) return &i;
        return nullptr;
    }
    // A tool that prints `output` whatever it is asked, and counts its runs.
    void tool(const std::string& name, const std::string& output) {
        std::string path = dir.path() + "/tools/" + name;
        writeFile(path + ".out", output);
        writeFile(path, "#!/bin/sh\necho run >> '" + path + ".runs'\ncat '" + path + ".out'\n");
        chmod(path.c_str(), 0755);
        ToolTable::set(name, path);
    }
    int runs(const std::string& name) {
        auto text = fileops::readFile(dir.path() + "/tools/" + name + ".runs");
        return text ? int(std::count(text->begin(), text->end(), '\n')) : 0;
    }
    StartupItemScanner::Result scan() { return StartupItemScanner::scan(home + "/Library", 1000, true); }

    TempDir dir{"velmora-startup"};
    std::string home, root;
    std::unique_ptr<ScopedHome> scopedHome;
};

} // namespace velmora::test
