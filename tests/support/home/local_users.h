// Local users for whole-process tests that run an attacker (or the launcher itself) as someone
// else: system users made on demand when the tests run as root, and children run as them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace lvxtest {

struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user `name`, created first when missing (a system user with no home and no login) under a
// lock that tests running at the same time share. False, with the reason in *why, when the
// tests do not run as root or the user cannot be made.
bool ensureLocalUser(const std::string &name, LocalUser *user, std::string *why);

// The launcher's owner and the attacker of the local-user tests.
constexpr const char kOwnerUser[] = "lvxowner";
constexpr const char kOtherUser[] = "lvxother";

// Runs fn in a forked child as user (supplementary groups dropped, real and effective ids both
// changed) and returns fn's result as the child's exit status; -1 when the child could not become
// the user or did not end normally.
int runAsUser(const LocalUser &user, const std::function<int()> &fn);

} // namespace lvxtest
