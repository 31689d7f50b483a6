// Compiles system files for tests by running the real gslc (LVX_BIN_DIR "/gslc").
//
//   #include "tests/support/gsl/gsl_support.h"
//   std::string err;
//   ASSERT_TRUE(lvx::test::CompileGsl("system S\nwatch W\n map m.qmc\n", dir + "/systems/s.gsl", {}, &err)) << err;
//
// The test target needs LVX_BIN_DIR (lvx_add_gtest defines it) and add_dependencies(<test> gslc).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef LVX_BIN_DIR
#error "gsl_support.h needs LVX_BIN_DIR (the folder holding gslc)"
#endif

namespace lvx::test {

inline std::string GslcPath() { return LVX_BIN_DIR "/gslc"; }

struct GslcResult {
  int status = -1;           // exit status of gslc; -1 when it could not be run or was killed
  std::string errors;        // what gslc wrote on standard error
};

namespace gsl_detail {
inline std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}
inline int MakeTemp(std::string& path) {
  path = TempDir() + "/gslc-test-XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  path = buf.data();
  return fd;
}
inline bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
}  // namespace gsl_detail

// Runs gslc with these arguments (not counting the program name).
inline GslcResult RunGslc(const std::vector<std::string>& args) {
  GslcResult r;
  std::string errPath;
  int errFd = gsl_detail::MakeTemp(errPath);
  if (errFd < 0) return r;
  unlink(errPath.c_str());
  std::vector<std::string> argv0{GslcPath()};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.errors = gsl_detail::ReadAll(errFd);
  close(errFd);
  return r;
}

// Compiles a description text into outPath; extraArgs such as {"--version", "23"} or {"--corrupt", "magic"}.
inline bool CompileGsl(const std::string& description, const std::string& outPath,
                       const std::vector<std::string>& extraArgs = {}, std::string* errors = nullptr) {
  std::string descPath;
  int fd = gsl_detail::MakeTemp(descPath);
  if (fd < 0) {
    if (errors) *errors = "cannot create a temporary description file";
    return false;
  }
  bool wrote = gsl_detail::WriteAll(fd, description);
  close(fd);
  GslcResult r;
  if (wrote) {
    std::vector<std::string> args(extraArgs);
    args.insert(args.end(), {"-o", outPath, descPath});
    r = RunGslc(args);
  }
  unlink(descPath.c_str());
  if (errors) *errors = wrote ? r.errors : "cannot write the description file";
  return wrote && r.status == 0;
}

}  // namespace lvx::test
