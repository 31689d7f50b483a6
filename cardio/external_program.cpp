/*
 * Runs a program as a child process and collects what it writes to standard output in the exit
 * block. The input reaches it either as a last argument or, when the arguments start with "file=",
 * through a temporary file whose path is passed instead. GalvExit prepares all arguments before
 * the fork, reads the pipe to its end, then waits for the child and removes the file. No shell is
 * involved, so quotes and wildcards have no special meaning.
 */
#include "cardio/external_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <lvx/exit_param.h>

#include "cardio/io_state.h"
#include "core/map_run_record.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"

namespace {

enum : uint32_t { kOutputStep = 65535 };

// Splits at runs of blanks, tabs and line ends: "prog  -a b" gives three words. Quotes are
// ordinary characters, so a word cannot contain a blank. Null adds nothing.
void SplitWords(const char *text, std::vector<std::string> &words) {
  if (text == nullptr) return;
  const char *p = text;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    if (p > start) words.emplace_back(start, (size_t)(p - start));
  }
}

// Writes all of data to fd; false on a write error.
bool WriteAll(int fd, const char *data, size_t length) {
  // write may take only part of the data, so the loop goes on with the rest. A signal leads to a
  // retry, while a result of 0 counts as failure, as repeating it might never end.
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    data += n;
    length -= (size_t)n;
  }
  return true;
}

// A private temporary file holding the input: its name, or "" with lRC set.
std::string InputFile(tagExitParamStruct *block, const char *data, size_t length) {
  const char *dir = gszGalvTmpDir[0] != '\0' ? gszGalvTmpDir : "/tmp";
  std::string name = std::string(dir) + "/lvxexitXXXXXX";
  if (name.size() >= GALV_PATH_SIZE) {
    block->lRC = GALVEXIT_RC_TEMP_NAME;
    return std::string();
  }
  // mkstemp writes the final name over the X characters, so it needs a writable, terminated copy.
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) {
    block->lRC = GALVEXIT_RC_CREATE_TEMP;
    fnDoDebug(__FILE__, __LINE__, errno, "GalvExit(); Unable To Create Temporary File: ", tmpl.data(),
              GALV_DEBUG_INFO);
    return std::string();
  }
  bool written = WriteAll(fd, data, length);
  // Some file systems report a failed write only at close, so that counts as a write error too.
  // The caller gets a name only for a complete file and has to unlink it.
  if (close(fd) != 0) written = false;
  if (!written) {
    block->lRC = GALVEXIT_RC_WRITE_TEMP;
    unlink(tmpl.data());
    return std::string();
  }
  return std::string(tmpl.data());
}

}  // namespace

extern "C" int GalvExit(IoState *state, const char *program, const char *arguments, tagExitParamStruct *block) {
  if (block == nullptr) return 0;
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;
  // Stands for failure until a later step sets a more exact code or 0.
  block->lRC = -1;
  if (run != nullptr) block->dwUserData = run->dwRunInstance;

  const char *data = static_cast<const char *>(block->pInData);
  size_t length = data != nullptr ? block->dwInLen : 0;

  const char *rest = arguments != nullptr ? arguments : "";
  while (*rest == ' ' || *rest == '\t') ++rest;
  // Matched without regard to case. In this mode the program gets the file's path and none of the
  // argument text.
  bool fileMode = strncasecmp(rest, "file=", 5) == 0;

  std::vector<std::string> words;
  std::string tempFile;
  try {
    SplitWords(program, words);
    if (words.empty()) {
      fnDoDebug(__FILE__, __LINE__, 0, "GalvExit(); No Program Named.", nullptr, GALV_DEBUG_INFO);
      block->lRC = GALVEXIT_RC_OPEN_PIPE;
      return 0;
    }
    if (fileMode) {
      tempFile = InputFile(block, data, length);
      if (tempFile.empty()) return 0;
      words.push_back(tempFile);
    } else {
      SplitWords(arguments, words);
      // The input goes to the program as one argument, never through a command line.
      if (length > 0) words.emplace_back(data, strnlen(data, length));
    }
  } catch (const std::bad_alloc &) {
    if (!tempFile.empty()) unlink(tempFile.c_str());
    block->lRC = GALVEXIT_RC_NO_MEMORY;
    return 0;
  }
  // The pointers lead into words, which must not change from here on. Building the array before
  // the fork spares the child any allocation, which could hang there if another thread held the
  // heap lock.
  std::vector<char *> argv;
  try {
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    if (!tempFile.empty()) unlink(tempFile.c_str());
    block->lRC = GALVEXIT_RC_NO_MEMORY;
    return 0;
  }

  int answer = 0;
  int fds[2];
  pid_t child = -1;
  // With O_CLOEXEC the pipe ends do not leak into programs that other threads start; the copy that
  // dup2 makes on standard output stays open across execvp.
  if (pipe2(fds, O_CLOEXEC) == 0) {
    child = fork();
    if (child == 0) {
      // The launcher blocks its stop signals in every thread; the program must not inherit that.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
      // Returns only when the program cannot be started. _exit then ends the child without running
      // the parent's exit handlers, and the parent sees code 127.
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // While the parent kept its own write end open, read would never see the end of the output.
    close(fds[1]);
    if (child < 0) close(fds[0]);
  }
  if (child < 0) {
    fnDoDebug(__FILE__, __LINE__, errno, "GalvExit(); Unable To Start: ", argv[0], GALV_DEBUG_INFO);
    block->lRC = GALVEXIT_RC_OPEN_PIPE;
  } else {
    char *out = static_cast<char *>(calloc(kOutputStep, 1));
    size_t capacity = out != nullptr ? (size_t)kOutputStep : 0;
    size_t used = 0;
    bool noMemory = out == nullptr;
    while (!noMemory) {
      // Growing before the read, from 65535 to 131070 and so on, means that used is below capacity
      // at the end, so a zero byte follows the output.
      if (used == capacity) {
        char *grown = static_cast<char *>(realloc(out, capacity + kOutputStep));
        // The total has to fit the 32-bit dwOutLen. If realloc succeeded, out is stale and grown
        // is the buffer to free; otherwise out is still valid.
        if (grown == nullptr || capacity + kOutputStep > UINT32_MAX) {
          free(grown != nullptr ? grown : out);
          out = nullptr;
          noMemory = true;
          break;
        }
        out = grown;
        memset(out + capacity, 0, kOutputStep);
        capacity += kOutputStep;
      }
      ssize_t n = read(fds[0], out + used, capacity - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += (size_t)n;
    }
    // Closing first lets a program still writing end on SIGPIPE, so the wait cannot hang.
    close(fds[0]);
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (noMemory) {
      block->lRC = GALVEXIT_RC_NO_OUTPUT_MEM;
    } else {
      // The buffer passes to the block even when the program failed, so what it printed is still
      // available. Without output it is non-null with length 0.
      block->pOutData = out;
      block->dwOutLen = (uint32_t)used;
      if (waited < 0 || status != 0) {
        // The exit code sits in the second byte: exit 3 gives status 768 and thus 3. A child ended
        // by signal 9 has status 9, so it is a failure although the text shows 0.
        long code = waited < 0 ? -1 : (long)((status >> 8) & 0xff);
        block->lRC = GALVEXIT_RC_PIPE_CLOSE;
        char text[80];
        snprintf(text, sizeof text, "GalvExit Application Error; Returned: %ld", code);
        fnDoDebug(__FILE__, __LINE__, 0, text, nullptr, GALV_DEBUG_INFO);
      } else {
        block->lRC = 0;
        answer = 1;
      }
    }
  }
  // Removed only now, since the child may read the file until it ends.
  if (!tempFile.empty()) unlink(tempFile.c_str());
  return answer;
}
