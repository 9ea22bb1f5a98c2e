/*
 * Makes local accounts and groups and edits group membership by running the system account tools
 * through runProcess. ensureUser makes any missing groups, then the account, then adds it to each
 * group through setGroupMember. Each step checks the user and group databases first, so a repeated
 * call with everything in place runs no tool.
 */
#include "tests/support/TestUsers.h"

#include <algorithm>
#include <chrono>
#include <grp.h>
#include <pwd.h>
#include <thread>

#include "platform/Process.h"

namespace velmora::test {

namespace {
// The account tools refuse while another holds the database lock: try again a while.
bool run(const std::vector<std::string>& command) {
    // Up to 100 tries, 50 ms apart, each allowed 30 seconds, before giving up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(30);
        auto r = runProcess(command[0], {command.begin() + 1, command.end()}, options);
        if (r.succeeded()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool inGroup(const std::string& user, const std::string& groupName) {
    group* g = getgrnam(groupName.c_str());
    if (!g) return false;
    // gr_mem lists only explicit members; a user whose primary group this is shows up only through
    // pw_gid, checked below.
    for (char** m = g->gr_mem; m && *m; ++m)
        if (user == *m) return true;
    passwd* pw = getpwnam(user.c_str());
    return pw && pw->pw_gid == g->gr_gid;
}
} // namespace

std::optional<uid_t> ensureUser(const std::string& name, const std::vector<std::string>& groups) {
    for (auto& g : groups)
        if (!getgrnam(g.c_str()) && !run({"/usr/sbin/groupadd", "-f", g})) return std::nullopt;
    if (!getpwnam(name.c_str())) {
        // Another process may be making the same account: its existence is what counts.
        for (int attempt = 0; attempt < 100 && !getpwnam(name.c_str()); ++attempt) {
            ProcessOptions options;
            options.timeout = std::chrono::seconds(30);
            // Its result is ignored: only the account appearing counts, whoever made it.
            runProcess("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", name}, options);
            if (!getpwnam(name.c_str())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    passwd* pw = getpwnam(name.c_str());
    if (!pw) return std::nullopt;
    uid_t uid = pw->pw_uid;
    for (auto& g : groups)
        if (!inGroup(name, g) && !setGroupMember(name, g, true)) return std::nullopt;
    return uid;
}

bool setGroupMember(const std::string& user, const std::string& group, bool member) {
    if (inGroup(user, group) == member) return true;
    // A failing gpasswd still counts when the membership ended up as asked.
    return run({"/usr/bin/gpasswd", member ? "-a" : "-d", user, group}) || inGroup(user, group) == member;
}

} // namespace velmora::test
