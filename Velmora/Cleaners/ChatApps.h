#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Velmora/Core/ScanModels.h"
#include "platform/Clock.h"

namespace velmora {

// A chat application whose media and web caches the chat sweep clears. Candidates are relative
// to the user's Library folder (macOS rows) or to the home folder (Linux and Flatpak rows).
struct ChatAppSpec {
    std::vector<std::string> bundleIDs;
    std::string name;
    std::vector<std::string> cacheCandidates;
    bool homeRelative = false;
    std::vector<std::string> programDirs; // where its running executable lies (Linux)

    static const std::vector<ChatAppSpec>& all();
    std::vector<std::string> candidatePaths(const std::string& library) const;
};

// Messages' cache folders, relative to the Library folder.
const std::vector<std::string>& messagesCachePaths();
// "Discord, Slack, Telegram, WhatsApp, Signal and Microsoft Teams".
const std::string& chatAppNamesSentence();

// One group per application with a cache on disk (table order), then Messages when included.
std::vector<ScanGroup> scanChatCaches(const std::string& library, bool includeMessages, std::optional<Date> cutoff);
// Messages' caches and the folders of its attachments (only those older than `cutoff`, when set).
std::vector<ScanGroup> scanMessagesAttachments(const std::string& library, std::optional<Date> cutoff);

} // namespace velmora
