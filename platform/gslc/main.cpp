// gslc: compiles a readable description of watches into a compiled system file (*.gsl).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gslc/description.h"
#include "platform/gslc/writer.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: gslc [--version N] [--corrupt KIND]... [--truncate N] -o OUTPUT DESCRIPTION|-\n"
               "  KIND: magic version count backward beyond truncate truncate-header\n");
}

bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    // Reading until end of input, rather than asking for a size first, lets pipes and standard
    // input work as well as regular files. On failure errno is left as read set it, because main
    // prints it.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool WriteOut(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the six X characters in place, so it needs a writable, zero-terminated copy.
  // The name extends the target path, which keeps both in one directory and so lets rename replace
  // the target in one step.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    std::fprintf(stderr, "gslc: cannot create %s: %s\n", name.data(), std::strerror(errno));
    return false;
  }
  // The mask can only be read by setting it, hence the second call that puts it back. mkstemp
  // creates the file private to its owner; with a mask of 027, 0644 becomes 0640 here.
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0644 & ~mask) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // The message comes before unlink, which could overwrite errno.
    std::fprintf(stderr, "gslc: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(name.data());
  }
  return ok;
}

bool ToInt(const char* s, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, hex and octal, so 25, 0x19 and 031 all give 25. An empty string,
  // trailing characters or a value outside lo to hi is refused, and out then stays unchanged.
  long long v = std::strtoll(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gslc::WriteOptions opt;
  std::string output, input;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gslc: %s needs a value\n", what);
        std::exit(2);
      }
      // Moving i here makes the loop skip the value. The value is taken whatever it begins with,
      // so "--truncate -16" reads -16 as a number and not as an option.
      return argv[++i];
    };
    long long n = 0;
    if (a == "--version") {
      const char* v = value("--version");
      if (!ToInt(v, 0, 65535, n)) {
        std::fprintf(stderr, "gslc: --version %s: not a number from 0 to 65535\n", v);
        return 2;
      }
      opt.forceVersion = static_cast<uint16_t>(n);
    } else if (a == "--corrupt") {
      const char* v = value("--corrupt");
      gslc::Corruption c;
      if (!gslc::ParseCorruption(v, c)) {
        std::fprintf(stderr, "gslc: unknown --corrupt kind '%s'\n", v);
        Usage();
        return 2;
      }
      opt.corruptions.push_back(c);
    } else if (a == "--truncate") {
      const char* v = value("--truncate");
      if (!ToInt(v, -0xFFFFFFFFll, 0xFFFFFFFFll, n)) {
        std::fprintf(stderr, "gslc: --truncate %s: not a number\n", v);
        return 2;
      }
      opt.truncate = n;
    } else if (a == "-o") {
      output = value("-o");
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "gslc: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    } else if (input.empty()) {
      input = a;
    } else {
      std::fprintf(stderr, "gslc: more than one description given\n");
      return 2;
    }
  }
  if (input.empty() || output.empty()) {
    Usage();
    return 2;
  }

  std::string text;
  // A lone "-" passed the option test above because of its length; it selects descriptor 0, which
  // is left open afterwards.
  int fd = input == "-" ? 0 : open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !ReadAll(fd, text)) {
    std::fprintf(stderr, "gslc: cannot read %s: %s\n", input.c_str(), std::strerror(errno));
    return 2;
  }
  if (fd != 0) close(fd);

  gslc::Description d;
  std::string err;
  if (!gslc::ParseDescription(text, d, &err)) {
    std::fprintf(stderr, "gslc: %s: %s\n", input.c_str(), err.c_str());
    // Exit status 1 means the description itself was refused; usage and file errors give 2. The
    // output path is not touched until all bytes are ready in memory.
    return 1;
  }
  std::vector<uint8_t> bytes;
  if (!gslc::WriteFile(d, opt, bytes, &err)) {
    std::fprintf(stderr, "gslc: %s: %s\n", input.c_str(), err.c_str());
    return 1;
  }
  return WriteOut(output, bytes) ? 0 : 2;
}
