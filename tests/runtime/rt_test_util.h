// Helpers of the runtime tests: private temporary directories, child processes for tests that
// change process-wide state (environment, settings, loaded modules), small file readers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace rt {

class TempDir {
  public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/lvx-rt-XXXXXX";
        char buf[512];
        snprintf(buf, sizeof buf, "%s", templ.c_str());
        if (mkdtemp(buf) == nullptr)
            abort();
        path_ = buf;
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs fn in a forked child; returns its result (0 = success), or 1000 + signal when it died.
inline int runInChild(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xff ? rc & 0xff : (rc ? 255 : 0));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 1000 + WTERMSIG(status);
}

// Clears every LVX_ and GALV_ variable of this process (children only).
inline void clearLvxEnvironment()
{
    const char *names[] = {"LVX_DBG_FILE_SIZE", "GALV_DBG_FILE_SIZE", "LVX_DEBUG", "GALV_DEBUG",
                           "LVX_FILE_LOCKING",  "GALV_FILE_LOCKING",  "LVX_TMP_DIR", "LVX_HOME_DIR"};
    for (const char *n : names)
        unsetenv(n);
}

} // namespace rt

// Inside a child: report the failing condition and end the child with a non-zero result.
#define CHILD_CHECK(cond)                                                                        \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond);       \
            return 1;                                                                            \
        }                                                                                        \
    } while (0)
