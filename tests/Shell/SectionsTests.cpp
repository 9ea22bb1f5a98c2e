// The sidebar's groups hold together with the sections' table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Velmora/Shell/Sections.h"

using namespace velmora;

namespace {
// Passes the length explicitly, because a string_view need not end in a null character.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
} // namespace

TEST(Sections, EverySectionButTheUsageScreensHasOneRowInDeclarationOrder) {
    // `rows` counts how often each destination appears across all groups, and `order` keeps the
    // sequence in which the sidebar lists them.
    std::map<Destination, int> rows;
    std::vector<Destination> order;
    for (const auto& section : sidebarSections())
        for (auto d : section.destinations) {
            ++rows[d];
            order.push_back(d);
        }
    for (auto d : allDestinations) {
        // The disk and memory screens are reached from the dashboard, not from a row.
        const bool rowless = d == Destination::diskUsage || d == Destination::memoryUsage;
        // Each destination appears exactly once, except the two usage screens, which appear zero
        // times.
        EXPECT_EQ(rows[d], rowless ? 0 : 1) << rawValue(d);
    }
    // Compares by Destination's own ordering, so rows that are swapped across groups fail here
    // too.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "rows out of the sections' order";
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), Destination::dashboard);
}

TEST(Sections, OnlyTheFirstGroupGoesWithoutAHeaderAndNoGroupIsEmpty) {
    const auto& sections = sidebarSections();
    ASSERT_GE(sections.size(), 2u);
    // The first group must be untitled; every later group needs a non-empty title that no other
    // group uses.
    EXPECT_FALSE(sections.front().title.has_value());
    std::set<std::string_view> titles;
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_FALSE(sections[i].destinations.empty()) << i;
        if (i == 0) continue;
        ASSERT_TRUE(sections[i].title.has_value()) << i;
        EXPECT_FALSE(sections[i].title->empty()) << i;
        // insert returns false in `.second` when the title is already in the set.
        EXPECT_TRUE(titles.insert(*sections[i].title).second) << "header used twice: " << *sections[i].title;
    }
}

TEST(Sections, QmlFormMatchesTheTables) {
    const auto& sections = sidebarSections();
    const QStringList titles = Sections::groupTitles();
    ASSERT_EQ(size_t(titles.size()), sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        // An untitled group shows up in the QML form as a null QString.
        EXPECT_EQ(titles[qsizetype(i)], sections[i].title ? qstr(*sections[i].title) : QString()) << i;
        QStringList expected;
        for (auto d : sections[i].destinations) expected << qstr(rawValue(d));
        EXPECT_EQ(Sections::groupDestinations(int(i)), expected) << i;
    }
    // Indices just outside the range at both ends give an empty list rather than failing.
    EXPECT_TRUE(Sections::groupDestinations(-1).isEmpty());
    EXPECT_TRUE(Sections::groupDestinations(int(sections.size())).isEmpty());

    const QStringList all = Sections::all();
    ASSERT_EQ(size_t(all.size()), allDestinations.size());
    for (size_t i = 0; i < allDestinations.size(); ++i) {
        const auto d = allDestinations[i];
        EXPECT_EQ(all[qsizetype(i)], qstr(rawValue(d)));
        EXPECT_EQ(Sections::title(all[qsizetype(i)]), qstr(title(d)));
        EXPECT_EQ(Sections::systemImage(all[qsizetype(i)]), qstr(systemImage(d)));
    }
    // Unknown or empty destination names give empty strings for both title and image.
    EXPECT_EQ(Sections::title("nowhere"), QString());
    EXPECT_EQ(Sections::systemImage(""), QString());
}
