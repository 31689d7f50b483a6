// Test exit library libcleanupkeep.so: an adapter that keeps every transaction open and records
// each hand-over and each commit or rollback as one line in $CLEANUP_KEEP_LOG.
#include <lvx/exit_param.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Log(const char *line) {
  const char *path = getenv("CLEANUP_KEEP_LOG");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, strlen(line));
  (void)ignored;
  close(fd);
}

bool Has(const tagExitParamStruct *b, const char *word) { return b->pszCommand && strstr(b->pszCommand, word); }

// With "longtext" in the command the adapter's message fills the whole field, unterminated.
void Message(tagExitParamStruct *b, const char *text) {
  if (Has(b, "longtext")) {
    memset(b->szMessage, 'm', sizeof b->szMessage);
    b->bRunFlags = 0xFF;
  } else {
    snprintf(b->szMessage, sizeof b->szMessage, "%s", text);
  }
}

// A clean-up call comes with dwKeep 1 and lRC 0 (commit) or the run's code (rollback).
bool Settle(tagExitParamStruct *b, const char *side) {
  if (b->dwKeep != 1) return false;
  char line[256];
  snprintf(line, sizeof line, "%s %s fetch=%u rule=%u ctx=%lu cmd=%s\n", b->lRC == 0 ? "commit" : "rollback", side,
           b->dwFetch, b->dwRuleCall, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b->pContext)),
           b->pszCommand ? b->pszCommand : "-");
  Log(line);
  if (Has(b, "failcommit")) {
    b->lRC = -7;
    Message(b, "commit refused");
  } else {
    b->lRC = 0;
  }
  return true;
}

}  // namespace

extern "C" {

void KeepGet(tagExitParamStruct *b) {
  if (Settle(b, "get")) return;
  // "datafile:PATH": the data is handed over in that file, nothing is kept.
  if (const char *df = b->pszCommand ? strstr(b->pszCommand, "datafile:") : nullptr) {
    snprintf(b->szDataFile, sizeof b->szDataFile, "%s", df + 9);
    b->lRC = 0;
    Log("get datafile\n");
    return;
  }
  static const char kData[] = "KEPT-DATA";
  b->pOutData = malloc(sizeof kData - 1);
  memcpy(b->pOutData, kData, sizeof kData - 1);
  b->dwOutLen = sizeof kData - 1;
  b->dwKeep = 1;
  b->pContext = reinterpret_cast<void *>(static_cast<uintptr_t>(4242));
  b->lRC = 0;
  Log("get\n");
}

void KeepPut(tagExitParamStruct *b) {
  if (Settle(b, "put")) return;
  char line[256];
  snprintf(line, sizeof line, "put n=%u data=%.*s\n", b->dwInLen, static_cast<int>(b->dwInLen > 64 ? 64 : b->dwInLen),
           b->pInData ? static_cast<const char *>(b->pInData) : "");
  Log(line);
  if (Has(b, "failput")) {
    b->lRC = -5;
    Message(b, "put refused by the adapter");
    return;
  }
  if (Has(b, "warn")) b->lRC = 3;
  b->dwKeep = 1;
  b->pContext = reinterpret_cast<void *>(static_cast<uintptr_t>(77));
}

}  // extern "C"
