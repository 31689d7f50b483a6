/*
 * Exports three calls that take a parameter block and report back through its result code and
 * message. One stores the journal directory, one appends a line per journal request to a file in
 * that directory, and one stores settings and logs them. The directory must be set before the
 * first journal request, or that request fails. All calls share one process-wide state behind a
 * mutex, which is held only while values are copied or formatted, not during file access.
 */
#include "platform/q9file/q9file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// C linkage keeps the names unmangled, and the visibility attribute exports them even in a build
// that hides symbols by default.
#define Q9_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Everything is copied in: no pointer from a request outlives the call.
struct State {
  // Guards all the fields below; take it before reading or writing any of them.
  std::mutex mu;
  std::string journalDir;
  std::string logFile;
  std::string runTag;
  uint32_t maxFileLoop = 0, watchDirSleep = 0, dirScanWaitTime = 0, triggerTime = 0;
};

State& St() {
  // A local static is built on first use, and the language makes that safe when several threads
  // arrive together.
  static State s;
  return s;
}

void SetResult(tagExitParamStruct* b, int32_t rc, const char* text) {
  b->lRC = rc;
  // At most 98 characters and a terminator inside the field.
  std::snprintf(b->szMessage, sizeof b->szMessage, "%s", text);
}

// On false the caller must just return: either there is no block to report in, or the error is
// already stored.
bool CheckBlock(tagExitParamStruct* b) {
  if (!b) return false;
  if (b->dwSize != LVX_EXIT_PARAM_SIZE) {
    SetResult(b, -1, "q9file: parameter block of the wrong size");
    return false;
  }
  return true;
}

// Names go in double quotes with \\, \" and control characters escaped, so every request stays one line.
void Quote(std::string& out, const char* s) {
  out += '"';
  // Null and empty strings both come out as "".
  for (const char* p = s ? s : ""; *p; ++p) {
    // Without the unsigned type, bytes from 0x80 up could be negative and land in the control
    // character branch. As it is, they pass unchanged, so UTF-8 names stay readable.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      // Always two hex digits: byte 0x1b becomes \x1b, four characters plus the terminator.
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void Stamp(std::string& out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  // The time is UTC, as the trailing Z says. Integer division cuts to whole milliseconds, so
  // 999999999 ns gives 999 and cannot overflow the three digits.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  out += buf;
}

// The index is the output's place in the table, so an update line labels an output just as the
// start and end lines do.
void Output(std::string& line, unsigned i, const JournalOutputEntry& e) {
  line += " out" + std::to_string(i) + "=";
  Quote(line, e.pszTarget);
  line += " temp=";
  Quote(line, e.pszTemp);
  line += " status=" + std::to_string(e.wStatus) + " onsuccess=" + std::to_string(e.wOnSuccess);
}

// One write of the whole line on an O_APPEND descriptor: lines of concurrent runs never interleave.
bool AppendLine(const std::string& path, const std::string& line, std::string& why) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  // After a short write the loop sends the rest; an interrupted call is repeated without moving
  // done.
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close error counts only if the writes succeeded, so why keeps the first cause.
  if (close(fd) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

Q9_EXPORT void SetJournalDir(tagExitParamStruct* b) {
  if (!CheckBlock(b)) return;
  const char* dir = b->pszMapPath;
  struct stat st;
  if (!dir || !*dir) return SetResult(b, -1, "q9file: no journal directory given");
  // The directory is checked outside the lock, and a failed check leaves the earlier directory in
  // force. If it disappears later, the journal write reports that.
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return SetResult(b, -1, "q9file: journal directory not found");
  State& s = St();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.journalDir = dir;
  }
  SetResult(b, 0, "");
}

Q9_EXPORT void JournalFileTrigger(tagExitParamStruct* b) {
  if (!CheckBlock(b)) return;
  const auto* jb = static_cast<const JournalBlock*>(b->pInData);
  if (!jb) return SetResult(b, -1, "q9file: request without a journal block");
  const char* op = b->wScope == LVX_JOURNAL_OP_START    ? "start"
                   : b->wScope == LVX_JOURNAL_OP_UPDATE ? "update"
                   : b->wScope == LVX_JOURNAL_OP_END    ? "end"
                                                        : nullptr;
  if (!op) return SetResult(b, -1, "q9file: unknown journal operation");
  // A table pointer may be null only when its count is 0; the loops below depend on this.
  if ((jb->wJournalInputs && !jb->pJournalInputs) || (jb->wJournalOutputs && !jb->pJournalOutputs))
    return SetResult(b, -1, "q9file: journal block without its tables");

  std::string line;
  Stamp(line);
  line += " run=" + std::to_string(b->dwUserData) + " op=" + op;
  if (b->wScope == LVX_JOURNAL_OP_UPDATE) {
    // With 3 outputs, indexes 0 to 2 are valid; with none, every update is refused.
    if (b->wCardIndex >= jb->wJournalOutputs) return SetResult(b, -1, "q9file: output index out of range");
    line += " card=" + std::to_string(b->wCardIndex);
    Output(line, b->wCardIndex, jb->pJournalOutputs[b->wCardIndex]);
  } else {
    line += " inputs=" + std::to_string(jb->wJournalInputs) + " outputs=" + std::to_string(jb->wJournalOutputs);
    for (unsigned i = 0; i < jb->wJournalInputs; ++i) {
      const JournalInputEntry& e = jb->pJournalInputs[i];
      line += " in" + std::to_string(i) + "=";
      Quote(line, e.pszName);
      line += " size=" + std::to_string(e.dwSize) + " mtime=" + std::to_string(e.dwTime);
    }
    for (unsigned i = 0; i < jb->wJournalOutputs; ++i) Output(line, i, jb->pJournalOutputs[i]);
  }
  line += '\n';

  State& s = St();
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Working on a copy lets the lock go before the slow file write; a directory change made
    // meanwhile takes effect from the next request.
    dir = s.journalDir;
  }
  if (dir.empty()) return SetResult(b, -1, "q9file: journal directory not set");
  std::string why;
  if (!AppendLine(dir + "/" + kQ9JournalFileName, line, why))
    return SetResult(b, -1, ("q9file: cannot write the journal: " + why).c_str());
  SetResult(b, 0, "");
}

Q9_EXPORT void SetQ9FileExtras(tagExitParamStruct* b) {
  if (!CheckBlock(b)) return;
  const auto* cfg = static_cast<const Q9FileSettings*>(b->pContext);
  if (!cfg) return SetResult(b, -1, "q9file: no settings record");
  State& s = St();
  std::string log, line;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Each call replaces all the settings. A missing string becomes empty, and an empty log path
    // turns the log line off.
    s.logFile = cfg->pszQ9FileLog ? cfg->pszQ9FileLog : "";
    s.runTag = cfg->pszPIDandTIME ? cfg->pszPIDandTIME : "";
    s.maxFileLoop = cfg->dwMaxFileLoop;
    s.watchDirSleep = cfg->dwWatchDirSleep;
    s.dirScanWaitTime = cfg->dwDirScanWaitTime;
    s.triggerTime = cfg->dwTriggerTime;
    log = s.logFile;
    // Formatting under the lock makes the line show one consistent set of values, even if another
    // thread stores new ones right after.
    line = s.runTag + " q9file settings: FileListenCount=" + std::to_string(s.maxFileLoop) +
           " ListenSleepTime=" + std::to_string(s.watchDirSleep) +
           " DirScanWaitTime=" + std::to_string(s.dirScanWaitTime) + " TriggerTime=" + std::to_string(s.triggerTime) +
           "\n";
  }
  std::string why;
  // The new settings stay in force even when this write fails and the call reports -1.
  if (!log.empty() && !AppendLine(log, line, why))
    return SetResult(b, -1, ("q9file: cannot write its log: " + why).c_str());
  SetResult(b, 0, "");
}
