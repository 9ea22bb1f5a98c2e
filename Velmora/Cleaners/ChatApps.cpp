/*
 * Describes where chat applications keep their web and media caches on macOS and Linux, and
 * measures those caches into scan groups. A static table of ChatAppSpec rows, built once, holds
 * relative candidate paths. candidatePaths resolves a row's candidates against the Library folder,
 * or against its parent for home-relative rows. scanChatCaches walks the table in order, keeps
 * each existing candidate with a positive allocated size, and emits one group per row that found
 * anything, largest item first. When Messages is included, it appends the group from
 * scanMessagesAttachments, which adds Messages' cache folders and the attachment folders that hold
 * files, filtered by an optional cutoff.
 */
#include "Velmora/Cleaners/ChatApps.h"

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QLocale>

#include "Velmora/Cleaners/BrowserData.h"
#include "platform/Cancellation.h"
#include "platform/Places.h"

namespace velmora {

// The function-local static is initialised once by the lambda on the first call, and every later
// call returns the same vector. The macOS rows come first and the Linux rows after them. That
// order is the order of the scan groups and of chatAppNamesSentence.
const std::vector<ChatAppSpec>& ChatAppSpec::all() {
    static const std::vector<ChatAppSpec> rows = [] {
        // Prefixes each name with `base` and a slash, so base "Application Support/discord" with
        // "Cache" gives "Application Support/discord/Cache".
        auto in = [](std::string base, std::vector<std::string> names) {
            std::vector<std::string> out;
            for (auto& n : names) out.push_back(base + "/" + n);
            return out;
        };
        // Returns a copy of `a` with `b` appended, so `a`'s entries stay first.
        auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // The three folder names shared by several rows, each expanded under a row's own base by
        // `in`.
        const std::vector<std::string> electron = {"Cache", "Code Cache", "GPUCache"};
        std::vector<ChatAppSpec> r = {
            {{"com.hnc.Discord"}, "Discord", in("Application Support/discord", electron)},
            {{"com.tinyspeck.slackmacgap"},
             "Slack",
             cat(in("Application Support/Slack", {"Cache", "Code Cache", "Service Worker/CacheStorage"}),
                 in("Containers/com.tinyspeck.slackmacapp/Data/Library/Application Support/Slack",
                    {"Cache", "Code Cache"}))},
            {{"ru.keepcoder.Telegram"},
             "Telegram",
             {"Application Support/Telegram Desktop/tdata/user_data/media_cache",
              "Application Support/Telegram Desktop/tdata/emoji",
              "Containers/ru.keepcoder.Telegram/Data/Library/Caches"}},
            {{"net.whatsapp.WhatsApp"}, "WhatsApp", in("Application Support/WhatsApp", electron)},
            {{"org.whispersystems.signal-desktop"}, "Signal", in("Application Support/Signal", electron)},
            {{"com.microsoft.teams2", "com.microsoft.teams"},
             "Microsoft Teams",
             cat({"Containers/com.microsoft.teams2/Data/Library/Caches",
                  "Group Containers/UBF8T346G9.com.microsoft.teams/Library/Caches"},
                 in("Application Support/Microsoft/Teams",
                    {"Cache", "Code Cache", "GPUCache", "Service Worker/CacheStorage"}))},
        };
        // The same applications where Linux and Flatpak keep them, relative to the home folder.
        auto linuxRow = [](std::string id, std::string name, std::vector<std::string> candidates,
                           std::vector<std::string> programDirs) {
            // Linux rows set homeRelative, so candidatePaths resolves them against the Library
            // folder's parent. They also carry programDirs, which chatPrograms hands to the
            // running monitor. macOS rows keep the defaults: false and empty.
            return ChatAppSpec{{std::move(id)}, std::move(name), std::move(candidates), true, std::move(programDirs)};
        };
        r.push_back(linuxRow(
            "discord", "Discord",
            cat(in(".config/discord", electron), in(".var/app/com.discordapp.Discord/config/discord", electron)),
            {"/usr/share/discord", "/opt/discord", "/app/discord"}));
        r.push_back(linuxRow(
            "slack", "Slack",
            cat(in(".config/Slack", {"Cache", "Code Cache", "Service Worker/CacheStorage"}),
                in(".var/app/com.slack.Slack/config/Slack", {"Cache", "Code Cache", "Service Worker/CacheStorage"})),
            {"/usr/lib/slack", "/app/extra/lib/slack"}));
        // This row passes no program folders, so chatPrograms adds no monitor entry for it.
        r.push_back(linuxRow("telegram-desktop", "Telegram",
                             {".local/share/TelegramDesktop/tdata/user_data/media_cache",
                              ".local/share/TelegramDesktop/tdata/emoji",
                              ".var/app/org.telegram.desktop/data/TelegramDesktop/tdata/user_data/media_cache",
                              ".var/app/org.telegram.desktop/data/TelegramDesktop/tdata/emoji"},
                             {}));
        r.push_back(
            linuxRow("signal-desktop", "Signal",
                     cat(in(".config/Signal", electron), in(".var/app/org.signal.Signal/config/Signal", electron)),
                     {"/opt/Signal", "/app/Signal"}));
        r.push_back(linuxRow(
            "teams", "Microsoft Teams",
            in(".config/Microsoft/Microsoft Teams", {"Cache", "Code Cache", "GPUCache", "Service Worker/CacheStorage"}),
            {"/usr/share/teams"}));
        return r;
    }();
    return rows;
}

std::vector<std::string> ChatAppSpec::candidatePaths(const std::string& library) const {
    // Home-relative rows start from places::parentPath of the Library folder: with library
    // "/home/u/Library", ".config/Slack/Cache" becomes "/home/u/.config/Slack/Cache". Other rows
    // join directly under the Library folder. The result keeps cacheCandidates' order, with one
    // path per candidate.
    const std::string base = homeRelative ? places::parentPath(library) : library;
    std::vector<std::string> out;
    for (auto& c : cacheCandidates) out.push_back(places::joinPath(base, c));
    return out;
}

const std::vector<std::string>& messagesCachePaths() {
    static const std::vector<std::string> paths = {"Caches/com.apple.Messages", "Caches/com.apple.MobileSMS"};
    return paths;
}

// Only rows that are not home-relative contribute, so each application is named once, from the
// macOS rows. Names A, B, C give "A, B and C"; a single name gives itself.
const std::string& chatAppNamesSentence() {
    static const std::string sentence = [] {
        std::vector<std::string> names;
        for (auto& row : ChatAppSpec::all())
            if (!row.homeRelative) names.push_back(row.name);
        std::string s;
        for (size_t i = 0; i < names.size(); ++i) {
            // Every separator after the first name is a comma except the one before the last name,
            // which is " and ".
            if (i > 0) s += i + 1 == names.size() ? " and " : ", ";
            s += names[i];
        }
        return s;
    }();
    return sentence;
}

namespace {

bool cancelled() { return CancellationToken::current().isCancelled(); }

// stable_sort orders largest first and keeps discovery order among items of equal size.
std::vector<ScanItem> sortedBySize(std::vector<ScanItem> items) {
    std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.size > b.size; });
    return items;
}

// The folder's content modification date, none when it can't be read.
std::optional<Date> modificationDate(const std::string& path) {
    // lstat describes a link itself rather than its target, in line with foldersWithFiles, which
    // never follows links. Seconds and nanoseconds are combined into fractional Unix seconds.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Date::fromUnix(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

std::string mediumDate(Date d) {
    // The Date becomes milliseconds for QDateTime; the month abbreviation follows the current
    // locale.
    QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(d.unixTime() * 1000));
    return QLocale().toString(t.date(), QStringLiteral("MMM d, yyyy")).toStdString();
}

// Every folder below `root` (itself included) that directly holds a regular file; links are not followed.
void foldersWithFiles(const std::string& root, std::set<std::string>& out) {
    // A depth-first walk with an explicit stack. Cancellation is checked before each folder, so a
    // cancelled scan stops with the folders found so far.
    std::vector<std::string> pending = {root};
    while (!pending.empty() && !cancelled()) {
        std::string folder = pending.back();
        pending.pop_back();
        for (auto& child : directoryChildren(folder, true)) {
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            // The set stores a folder once however many files it holds. Under lstat a symbolic
            // link is neither a regular file nor a directory, so links are skipped.
            if (S_ISREG(st.st_mode))
                out.insert(folder);
            else if (S_ISDIR(st.st_mode))
                pending.push_back(child);
        }
    }
}

} // namespace

std::vector<ScanGroup> scanMessagesAttachments(const std::string& library, std::optional<Date> cutoff) {
    std::vector<ScanItem> items;
    for (auto& path : messagesCachePaths()) {
        std::string url = places::joinPath(library, path);
        // Missing paths are skipped, and paths whose allocated size is zero are dropped below.
        if (!protectedAwareExists(url)) continue;
        int64_t size = allocatedSize(url);
        if (size >= 1) items.push_back({.path = url, .size = size, .risk = RiskLevel::safe, .detail = "Cache"});
    }
    const std::string attachments = places::joinPath(library, "Messages/Attachments");
    if (protectedAwareExists(attachments)) {
        std::set<std::string> folders;
        foldersWithFiles(attachments, folders);
        for (auto& folder : folders) {
            if (cancelled()) break;
            // When the date can't be read, this fixed Date is used instead, both for the cutoff
            // test and for the detail text.
            Date modified = modificationDate(folder).value_or(Date{-63114076800.0});
            // With a cutoff, only folders modified strictly before it are kept; a folder modified
            // exactly at the cutoff is skipped. Without a cutoff, every folder is kept.
            if (cutoff && !(modified.sinceReference < cutoff->sinceReference)) continue;
            int64_t size = allocatedSize(folder);
            if (size < 1) continue;
            items.push_back({.path = folder,
                             .size = size,
                             .risk = RiskLevel::safe,
                             .detail = "Attachment \u2022 " + mediumDate(modified)});
        }
    }
    // Nothing found yields no group at all, so no empty Messages group is shown.
    if (items.empty()) return {};
    // Cache entries and attachment folders share one list, sorted together by size.
    return {ScanGroup{.title = "Messages", .systemImage = "message", .items = sortedBySize(std::move(items))}};
}

// Rows of both platforms are visited, so a macOS row and a Linux row with the same name can each
// produce a group if their folders exist.
std::vector<ScanGroup> scanChatCaches(const std::string& library, bool includeMessages, std::optional<Date> cutoff) {
    std::vector<ScanGroup> groups;
    for (auto& row : ChatAppSpec::all()) {
        std::vector<ScanItem> items;
        for (auto& url : row.candidatePaths(library)) {
            if (!protectedAwareExists(url)) continue;
            int64_t size = allocatedSize(url);
            if (size >= 1) items.push_back({.path = url, .size = size, .risk = RiskLevel::safe, .detail = "Cache"});
        }
        if (items.empty()) continue;
        groups.push_back({.title = row.name,
                          .systemImage = "bubble.left.and.bubble.right",
                          .items = sortedBySize(std::move(items))});
    }
    // The Messages group, when any, comes after every chat application's group.
    if (includeMessages)
        for (auto& g : scanMessagesAttachments(library, cutoff)) groups.push_back(std::move(g));
    return groups;
}

} // namespace velmora
