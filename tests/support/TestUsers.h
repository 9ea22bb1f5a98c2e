#pragma once
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::test {

// A local account without a home, made if missing and put in `groups` (each made if missing);
// safe when several test processes ask at once. Its uid, or nothing when it can't be had.
std::optional<uid_t> ensureUser(const std::string& name, const std::vector<std::string>& groups = {});
// Adds the account to a group, or takes it out, in the group database.
bool setGroupMember(const std::string& user, const std::string& group, bool member);

} // namespace velmora::test
