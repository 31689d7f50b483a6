/*
 * Looks up or creates a system account and runs a callback under its ids in a forked child.
 * ensureLocalUser fills the LocalUser that runAsUser takes, and both rely on root privileges.
 */
#include "local_users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher_home.h"

namespace lvxtest {

namespace {

bool lookUp(const std::string &name, LocalUser *user) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // A missing name gives return value 0 with found null, so both are tested.
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    user->name = name;
    user->uid = found->pw_uid;
    user->gid = found->pw_gid;
    return true;
}

} // namespace

bool ensureLocalUser(const std::string &name, LocalUser *user, std::string *why) {
    if (geteuid() != 0) {
        *why = "the tests do not run as root, so no second local user can be made or become";
        return false;
    }
    if (lookUp(name, user)) return true;
    // useradd refuses to run while another holds the password files; tests started together by
    // ctest -j take turns here instead, and the second finds the user the first made.
    int lock = open("/run/lvxtest-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *why = "cannot take /run/lvxtest-users.lock";
        if (lock >= 0) close(lock);
        return false;
    }
    std::string out;
    if (!lookUp(name, user))
        runProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}, &out);
    // Closing the descriptor releases the flock for the next waiting process.
    close(lock);
    // The outcome rests on this lookup, not on useradd's exit status.
    if (lookUp(name, user)) return true;
    *why = "useradd " + name + " failed: " + out;
    return false;
}

int runAsUser(const LocalUser &user, const std::function<int()> &fn) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Groups and gid go first, because after setuid the child may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(125);
        // Only the low seven bits survive: 128 becomes 0 and -1 becomes 127. _exit skips the exit
        // handlers and stdio flushing inherited from the parent.
        _exit(fn() & 0x7f);
    }
    int status = 0;
    // 125 is reserved for a failed id change, so fn must not return it.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
    return WEXITSTATUS(status);
}

} // namespace lvxtest
