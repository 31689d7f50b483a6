/*
 * Keeps one string per thread for the first failure noted: both note functions leave a non-empty
 * string alone, so a later run's reason gets in only after ClearRunFailure has emptied it.
 */
#include "cardio/run_failure_note.h"

#include <string.h>

#include <string>

namespace {
thread_local std::string tRunFailure;
}  // namespace

extern "C" {

void ClearRunFailure(void) { tRunFailure.clear(); }

void NoteRunFailure(const char *text) {
  if (tRunFailure.empty() && text != nullptr) tRunFailure = text;
}

void NoteFileFailure(const char *path, int err) {
  if (!tRunFailure.empty() || path == nullptr || path[0] == '\0') return;
  tRunFailure = path;
  if (err != 0) tRunFailure += std::string(": ") + strerror(err);
}

const char *LastRunFailure(void) { return tRunFailure.c_str(); }

}  // extern "C"
