#include <gtest/gtest.h>

#include "Velmora/Shell/Sections.h"

using namespace velmora;

TEST(Sections, SidebarGroupsInOrder) {
    const auto& sections = sidebarSections();
    std::vector<std::string> titles, rows;
    for (const auto& s : sections) {
        titles.push_back(s.title ? std::string(*s.title) : "");
        for (auto d : s.destinations) rows.push_back(std::string(rawValue(d)));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"", "Cleanup", "Privacy", "System", "Tools", "Activity"}));
    EXPECT_EQ(rows, (std::vector<std::string>{"dashboard", "uninstaller", "duplicates", "leftovers", "browsers", "chats",
                                              "loginItems", "webExtensions", "maintenance", "diskImaging", "diskMount",
                                              "fileSync", "firstAid", "auditLog"}));
}

TEST(Sections, QmlFormAndLookups) {
    QVariantList sidebar = Sections::sidebar();
    ASSERT_EQ(sidebar.size(), 6);
    EXPECT_EQ(sidebar[0].toMap().value("title").toString(), QString());
    EXPECT_EQ(sidebar[1].toMap().value("destinations").toStringList(),
              (QStringList{"uninstaller", "duplicates", "leftovers"}));
    EXPECT_EQ(Sections::all().size(), 16);
    EXPECT_EQ(Sections::title("auditLog"), "Activity");
    EXPECT_EQ(Sections::systemImage("fileSync"), "arrow.trianglehead.2.clockwise.rotate.90");
    EXPECT_EQ(Sections::title("AuditLog"), QString());
}
