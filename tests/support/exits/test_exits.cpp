// Exit functions for tests: each records the block it gets (one line appended to the file named
// by LVX_TEST_EXIT_LOG) and answers with data, a data file, a keep flag or a failure.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <lvx/exit_param.h>

namespace {

void Record(const char *name, const tagExitParamStruct *b) {
  const char *log = getenv("LVX_TEST_EXIT_LOG");
  if (log == nullptr || *log == '\0') return;
  std::string in;
  if (b->pInData != nullptr) in.assign(static_cast<const char *>(b->pInData), b->dwInLen);
  char line[4096];
  int n = snprintf(line, sizeof line,
                   "fn=%s size=%u inlen=%u lrc=%d rule=%u fetch=%u rollback=%u scope=%u kind=%u user=%u "
                   "datafile=[%.*s] cmd=[%s] in=[%s] status=%d\n",
                   name, b->dwSize, b->dwInLen, b->lRC, b->dwRuleCall, b->dwFetch, b->dwRollback, b->wScope,
                   b->dwCallKind, b->dwUserData, (int)strnlen(b->szDataFile, sizeof b->szDataFile), b->szDataFile,
                   b->pszCommand ? b->pszCommand : "(null)", in.c_str(),
                   b->pfnStatusProc != nullptr && b->pStatusRecord != nullptr);
  if (n < 0) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  (void)w;
  close(fd);
}

// One line per load and unload of the library, so that tests can count how often it was opened.
void RecordLine(const char *line) {
  const char *log = getenv("LVX_TEST_EXIT_LOG");
  if (log == nullptr || *log == '\0') return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line, strlen(line));
  (void)w;
  close(fd);
}

__attribute__((constructor)) void Loaded() { RecordLine("library loaded\n"); }
__attribute__((destructor)) void Unloaded() { RecordLine("library unloaded\n"); }

void Answer(tagExitParamStruct *b, const char *data, size_t length) {
  b->pOutData = malloc(length + 1);
  memcpy(b->pOutData, data, length);
  static_cast<char *>(b->pOutData)[length] = '\0';
  b->dwOutLen = (uint32_t)length;
  b->lRC = 0;
}

}  // namespace

extern "C" {

// Answers its input.
void EchoInput(tagExitParamStruct *b) {
  Record("EchoInput", b);
  Answer(b, b->pInData ? static_cast<const char *>(b->pInData) : "", b->pInData ? b->dwInLen : 0);
}

// Answers "second".
void SecondFunction(tagExitParamStruct *b) {
  Record("SecondFunction", b);
  Answer(b, "second", 6);
}

// Writes "from file:" and the input to the file LVX_TEST_EXIT_DATAFILE names and hands its name.
void AnswerDataFile(tagExitParamStruct *b) {
  Record("AnswerDataFile", b);
  const char *path = getenv("LVX_TEST_EXIT_DATAFILE");
  FILE *f = fopen(path, "wb");
  fputs("from file:", f);
  if (b->pInData) fwrite(b->pInData, 1, b->dwInLen, f);
  fclose(f);
  snprintf(b->szDataFile, sizeof b->szDataFile, "%s", path);
  b->lRC = 0;
}

// Keeps the transaction open.
void AnswerKeep(tagExitParamStruct *b) {
  Record("AnswerKeep", b);
  Answer(b, "kept", 4);
  b->dwKeep = 1;
  b->pContext = reinterpret_cast<void *>(static_cast<uintptr_t>(0x5150));
  b->dwAdapterState1 = 41;
  b->dwAdapterState2 = 42;
}

// Fails with its own code and message.
void AnswerFail(tagExitParamStruct *b) {
  Record("AnswerFail", b);
  b->lRC = -7;
  snprintf(b->szMessage, sizeof b->szMessage, "test exit failed");
}

// Warns without data.
void AnswerWarning(tagExitParamStruct *b) {
  Record("AnswerWarning", b);
  b->lRC = 4;
}

// The function of the function-library test ("m->f").
void f(tagExitParamStruct *b) {
  Record("f", b);
  Answer(b, "function f", 10);
}

}  // extern "C"
