/*
 * Turns a run's map path and its raw path settings into the names of its work, trace and audit
 * files. GotoMapDirectory must go first, because FixDirectories builds on the map directory and
 * name it stores. FixDirectories then settles each path separately, so one that does not fit is
 * emptied while the others are still built. Settings go through ResolvePath for aliases and a base
 * directory, and Append adds the names within the field's bounds. The load options receive
 * pointers into the run record's own fields, so the record must outlive them and stay where it is.
 */
#include "cardio/run_directories.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardio/run_file_claims.h"
#include "cardio/shadow_files.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"
#include "core/trace_log.h"
#include "core/watch_table.h"
#include "platform/alias/resource_alias.h"
#include "runtime/debug_records.h"

namespace {

constexpr uint32_t kMaskedSize = 260;

void Debug(long line, long err, const char *msg, const char *extra) {
  fnDoDebug(__FILE__, line, err, msg, extra, 1);
}

// Appends formatted text to a fixed field; false (field unchanged) when it would not fit.
__attribute__((format(printf, 3, 4))) bool Append(char *field, size_t size, const char *fmt, ...) {
  size_t len = strnlen(field, size);
  if (len >= size) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(field + len, size - len, fmt, ap);
  va_end(ap);
  // A result equal to the room left is already too long, as the terminator needs a byte: a 10-byte
  // field holding "/maps" has 5 left, so "/abc" fits and "/abcd" does not.
  if (n < 0 || static_cast<size_t>(n) >= size - len) {
    // vsnprintf has already written the part that fitted, so the field is cut back to its old
    // length.
    field[len] = '\0';
    return false;
  }
  return true;
}

const char *Prefix(const MAPSTORUN *run) { return run->bInProcess ? "Run" : "Gal"; }

// Reads the flag in the run arguments, not the one in the run record that Prefix uses; a run
// without arguments counts as not in-process.
bool InProcessRun(const MAPSTORUN *run) { return run->pRunArgs != nullptr && run->pRunArgs->bInProcess; }

// "Gal_<map><tag><unique>" into field.
bool AppendUniqueName(MAPSTORUN *run, char *field, size_t size) {
  return Append(field, size, "%s_%s%s%d", Prefix(run), run->szMapName, szPIDandTIME, static_cast<int>(run->dwUnique));
}

// Puts text in place of the first '*' only: "out*.trc" with "0412" becomes "out0412.trc". A field
// with no star is a success, and one whose result would not fit stays as it was.
bool ReplaceFirstStar(char *field, size_t size, const char *text) {
  char *star = strchr(field, '*');
  if (star == nullptr) return true;
  char out[1024];
  int n = snprintf(out, sizeof out, "%.*s%s%s", static_cast<int>(star - field), field, text, star + 1);
  if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= sizeof out) return false;
  memcpy(field, out, static_cast<size_t>(n) + 1);
  return true;
}

// The map adapter trace file of a launcher run (mode 3 only); false when it cannot be built.
bool FixAdapterTrace(MAPSTORUN *run, THREADPARAM *tp) {
  if (tp->dwWatch >= GALV_MAX_WATCHES) return true;
  // The watch's settings are copied into the thread's parameters, so the edits below change this
  // run's copy and leave the watch table alone.
  tp->mat = ttr[tp->dwWatch].mat;
  MAPADAPTERTRACE *mat = &tp->mat;
  if (mat->bTraceMode != 3) return true;
  char *file = mat->szTraceFile;
  size_t size = sizeof mat->szTraceFile;
  bool ok = true;
  if (file[0] == '\0') {
    ok = Append(file, size, "%s/%s.trc", run->szMapDir, run->szMapName);
  } else {
    if (strchr(file, '*') != nullptr && tp->wWildCard != WILDCARD_NONE) {
      const char *wild = "";
      EVENT_TRIGGER *et = GetWatchEvent(tp->dwWatch);
      // The first triggering input with a non-empty wildcard text wins. Both input counts bound
      // the loop because it indexes two arrays; if none is found, the star is replaced by nothing.
      for (uint16_t k = 0; et != nullptr && tp->pIO != nullptr && k < et->wNumInputs && k < tp->wInputs; ++k) {
        if (!et->pInputCards[k].bTrigger) continue;
        if (tp->pIO[k].pszWildText != nullptr && tp->pIO[k].pszWildText[0] != '\0') {
          wild = tp->pIO[k].pszWildText;
          break;
        }
      }
      // The text is checked before it enters the name, since a '/' or ".." in it could move the
      // trace file to another directory.
      if (!IsSafeWildText(wild)) {
        Debug(__LINE__, 0, "Error - FixDirectories(): Wildcard Text Refused In Adapter Trace File: ", wild);
        ok = false;
      } else {
        ok = ReplaceFirstStar(file, size, wild);
      }
    }
    if (ok && file[0] != '/') {
      char joined[sizeof mat->szTraceFile];
      int n = snprintf(joined, sizeof joined, "%s/%s", run->szMapDir, file);
      ok = n >= 0 && static_cast<size_t>(n) < sizeof joined;
      if (ok) memcpy(file, joined, static_cast<size_t>(n) + 1);
    }
  }
  if (!ok) {
    Debug(__LINE__, 0, "Error - FixDirectories(): Adapter Trace File Not Usable For Map: ", run->szMapPath);
    file[0] = '\0';
    // The mode leaves 3 together with the emptied name, so this copy does not keep mode 3 without
    // a file.
    mat->bTraceMode = 2;
    return false;
  }
  CVLogMsg(1132, file, static_cast<int>(tp->dwRunInstance), __FILE__, __LINE__);
  return true;
}

}  // namespace

extern "C" {

int IsSafeWildText(const char *text) {
  if (text == nullptr) return 1;
  return strchr(text, '/') == nullptr && strstr(text, "..") == nullptr;
}

// Splits at the last '/' and at the last '.' after it, so a dot in a directory name does not start
// an extension. "/maps/orders.v2.map" gives "/maps/", "orders.v2" and ".map"; the drive is always
// empty.
void _splitpath(const char *path, char *drive, char *dir, char *name, char *ext) {
  if (drive) drive[0] = '\0';
  if (dir) dir[0] = '\0';
  if (ext) ext[0] = '\0';
  if (path == nullptr) {
    if (name) name[0] = '\0';
    return;
  }
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  const char *dot = strrchr(base, '.');
  const char *end = dot ? dot : path + strlen(path);
  if (dir && slash) {
    size_t n = static_cast<size_t>(base - path);
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  if (name) {
    size_t n = static_cast<size_t>(end - base);
    memcpy(name, base, n);
    name[n] = '\0';
  }
  if (ext && dot) strcpy(ext, dot);
}

int GotoMapDirectory(MAPSTORUN *run) {
  if (run == nullptr) return 0;
  const char *path = run->szMapPath;
  size_t len = strnlen(path, sizeof run->szMapPath);
  if (len >= sizeof run->szMapPath) return 0;
  char dir[sizeof run->szMapPath];
  char name[sizeof run->szMapPath];
  _splitpath(path, nullptr, dir, name, nullptr);
  size_t dl = strlen(dir);
  if (dl == 0) return 0;
  // Tested before either field is written, so a name that is too long leaves the run's directory
  // and name untouched.
  if (strlen(name) >= sizeof run->szMapName) {
    Debug(__LINE__, 0, "Error - GotoMapDirectory(): Map Name Too Long: ", path);
    return 0;
  }
  // Overwriting the trailing slash makes dl the length including the terminator: "/maps/" has dl
  // 6, and the 6 bytes copied are "/maps" and its null. For "/" the directory becomes empty.
  dir[dl - 1] = '\0';
  memcpy(run->szMapDir, dir, dl);
  memcpy(run->szMapName, name, strlen(name) + 1);
  // A RUN child works with the absolute paths built from its map directory: changing the
  // process's directory would move every other worker's too.
  if (InProcessRun(run)) return 1;
  // A map in the root directory leaves an empty map directory; it still runs there.
  return chdir(run->szMapDir[0] ? run->szMapDir : "/") == 0 ? 1 : 0;
}

int IsDirectoryLocation(const char *location) {
  if (location == nullptr || location[0] == '\0') return 0;
  struct stat st;
  // Anything that exists is judged by its type alone; the share test below is reached only when
  // stat fails.
  if (stat(location, &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 0;
  bool slashes = location[0] == '/' && location[1] == '/';
  bool backslashes = location[0] == '\\' && location[1] == '\\';
  if (!slashes && !backslashes) return 0;
  const char *rest = location + 2;
  const char *sep = strchr(rest, '\\');
  if (sep == nullptr) sep = strchr(rest, '/');
  if (sep == nullptr) return 0;
  // No further separator may follow the share name: "//host/share" passes, "//host/share/logs"
  // does not.
  return strpbrk(sep + 1, "\\/") == nullptr ? 1 : 0;
}

int ResolvePath(MAPSTORUN *run, char *path, const char *base, int kind) {
  void *table;
  const char *context = nullptr;
  // An in-process run brings its alias table and context in its arguments; other runs use the
  // global table, with the watch's system file as context when the request names a valid watch.
  if (InProcessRun(run)) {
    table = run->pRunArgs->pAliasTable;
    context = run->pRunArgs->pAliasContext;
  } else {
    table = mrah;
    if (run->pRequest != nullptr && run->pRequest->dwWatch < GALV_MAX_WATCHES)
      context = ttr[run->pRequest->dwWatch].szSystemFile;
  }
  if (table != nullptr) {
    char masked[kMaskedSize];
    // Emptied first so that text found here after the call must have come from the alias resolver.
    masked[0] = '\0';
    uint32_t maskedSize = kMaskedSize;
    uint16_t aliasKind = 0, fail = 0;
    ResolveCommandLineAlias(table, context, path, path, GALV_PATH_FIELD, masked, &maskedSize, &aliasKind, &fail);
    if (masked[0] != '\0') {
      // The run owns one masked copy per kind, so the previous one is freed before the new one
      // takes its slot.
      char **slot = kind == 1 ? &run->pszMaskedAudit : kind == 2 ? &run->pszMaskedTrace : &run->pszMaskedWorkDir;
      free(*slot);
      *slot = strdup(masked);
    }
  }
  if (base == nullptr) base = "";
  // Joined only after aliases are resolved, because an alias may turn a relative path into an
  // absolute one. Under "/maps", an empty path becomes "/maps" and "logs" becomes "/maps/logs"; an
  // absolute path is kept.
  char joined[GALV_PATH_FIELD];
  int n;
  if (path[0] == '\0')
    n = snprintf(joined, sizeof joined, "%s", base);
  else if (path[0] != '/')
    n = snprintf(joined, sizeof joined, "%s/%s", base, path);
  else
    return 1;
  if (n < 0 || static_cast<size_t>(n) >= sizeof joined) {
    Debug(__LINE__, 0, "Error - ResolvePath(): Path Too Long Under: ", base);
    path[0] = '\0';
    return 0;
  }
  memcpy(path, joined, static_cast<size_t>(n) + 1);
  return 1;
}

int CreateAuditShadow(MAPSTORUN *run) {
  char shadow[GALV_PATH_FIELD + 64];
  const char *slash = strrchr(run->szAuditPath, '/');
  // Keeps the audit path up to and including its last slash, so the shadow lands in the audit
  // file's directory; without a slash, the length is 0 and the name stands alone.
  size_t dl = slash ? static_cast<size_t>(slash - run->szAuditPath) + 1 : 0;
  memcpy(shadow, run->szAuditPath, dl);
  shadow[dl] = '\0';
  bool ok;
  // The remainder is below 0x0fffffff, so it fits seven hex digits and the name keeps an
  // eight-character stem: 300 gives "A000012c.tmp".
  if (UseShortShadowNames())
    ok = Append(shadow, sizeof shadow, "A%07x.tmp", run->dwUnique % 268435455u);
  else
    ok = Append(shadow, sizeof shadow, "%s_%s%s%d.log.tmp", Prefix(run), run->szMapName, szPIDandTIME,
                static_cast<int>(run->dwUnique));
  if (!ok) return 0;
  // Copied before the old name is freed, so a failed allocation leaves the earlier shadow name in
  // place.
  char *copy = strdup(shadow);
  if (copy == nullptr) return 0;
  free(run->pszAuditShadow);
  run->pszAuditShadow = copy;
  return 1;
}

int FixDirectories(MAPSTORUN *run) {
  if (run == nullptr) return 0;
  int ok = 1;
  MapLoadOptions *m = &run->mlo;

  // Work-file prefix.
  bool work = ResolvePath(run, run->szWorkDir, run->szMapDir, 3) && Append(run->szWorkDir, GALV_PATH_FIELD, "/");
  if (work && !run->bUniqueWorkFiles && !run->bWorkInMemory) {
    // The map's plain names are used by one run at a time: while another run of this process
    // (another watch of the map, a RUN child from another run, a host thread) holds them, this one
    // works under names of its own, removed at its end.
    char plain[GALV_PATH_FIELD];
    // Builds the same string the plain branch below ends up with, such as "/maps/orders.", so the
    // claim covers exactly the prefix the run will use.
    snprintf(plain, sizeof plain, "%s", run->szWorkDir);
    if (Append(plain, sizeof plain, "%s.", run->szMapName) && !ClaimWorkFilePrefix(run, plain)) {
      Debug(__LINE__, 0, "Info - FixDirectories(): Work Files In Use By Another Run, Unique Names Used: ", plain);
      run->bUniqueWorkFiles = 1;
    }
  }
  // Must follow the claim, which may have just switched the run to unique names.
  if (run->bUniqueWorkFiles) run->bDeleteWorkFiles = 1;
  if (work) {
    work = run->bUniqueWorkFiles ? AppendUniqueName(run, run->szWorkDir, GALV_PATH_FIELD)
                                 : Append(run->szWorkDir, GALV_PATH_FIELD, "%s", run->szMapName);
  }
  if (work) work = Append(run->szWorkDir, GALV_PATH_FIELD, ".");
  if (!work) {
    Debug(__LINE__, 0, "Error - FixDirectories(): Work File Path Too Long For Map: ", run->szMapPath);
    run->szWorkDir[0] = '\0';
    ok = 0;
  }
  // A null prefix goes to the load options for in-memory work files, although the path field has
  // still been filled.
  m->pszWorkPrefix = run->bWorkInMemory ? nullptr : run->szWorkDir;

  // ".hfn" file.
  run->szHfnPath[0] = '\0';
  if (!Append(run->szHfnPath, GALV_PATH_FIELD, "%s/%s_%s%s%d.hfn", run->szMapDir, Prefix(run), run->szMapName,
              szPIDandTIME, static_cast<int>(run->dwUnique))) {
    Debug(__LINE__, 0, "Error - FixDirectories(): HFN Path Too Long For Map: ", run->szMapPath);
    run->szHfnPath[0] = '\0';
    ok = 0;
  }
  m->pszHfnPath = run->szHfnPath;

  // Trace file.
  if (m->byTraceFlags != 0) {
    bool trace = ResolvePath(run, run->szTracePath, run->szMapDir, 2);
    // A setting that names a directory gets a file named after the map inside it; any other
    // setting is taken as the trace file itself.
    if (trace && IsDirectoryLocation(run->szTracePath))
      trace = Append(run->szTracePath, GALV_PATH_FIELD, "/%s.mtr", run->szMapName);
    if (!trace) {
      Debug(__LINE__, 0, "Error - FixDirectories(): Trace Path Too Long For Map: ", run->szMapPath);
      run->szTracePath[0] = '\0';
      ok = 0;
    }
  }
  m->pszTracePath = run->szTracePath;

  // Audit file and its shadow.
  if (run->eo.bAuditOn) {
    bool audit = ResolvePath(run, run->szAuditPath, run->szMapDir, 1);
    if (audit && IsDirectoryLocation(run->szAuditPath)) {
      // The chain stops at the first part that does not fit, and the half-built path is cleared
      // below. For map "orders" and directory "/logs" the plain result is "/logs/orders.log".
      audit = Append(run->szAuditPath, GALV_PATH_FIELD, "/") &&
              (run->bAuditUnique ? AppendUniqueName(run, run->szAuditPath, GALV_PATH_FIELD)
                                 : Append(run->szAuditPath, GALV_PATH_FIELD, "%s", run->szMapName)) &&
              Append(run->szAuditPath, GALV_PATH_FIELD, ".log");
    }
    if (!audit) {
      Debug(__LINE__, 0, "Error - FixDirectories(): Audit Path Too Long For Map: ", run->szMapPath);
      run->szAuditPath[0] = '\0';
      ok = 0;
    }
    // A unique audit turns appending off, even when the setting named a file rather than a
    // directory.
    if (run->bAuditUnique) run->bAuditAppend = 0;
    run->bAuditConditional = 0;
    run->dwAuditPosOpen = run->dwAuditPosTag = 0;
    free(run->pszAuditShadow);
    // Cleared before a new name is made, so a run with an in-memory audit or an unusable path ends
    // with no shadow name.
    run->pszAuditShadow = nullptr;
    // One audit setting above 1 is enough to mark the audit conditional; values of 0 and 1 leave
    // it unconditional.
    if (run->dwAuditSummary > 1 || run->dwAuditData > 1 || run->dwAuditBurst > 1 || run->dwAuditMapSettings > 1 ||
        run->dwAuditDataSettings > 1)
      run->bAuditConditional = 1;
    if (audit) {
      // An appending audit is written into its shadow too and added to the audit file whole at the
      // end: runs that overlap would otherwise write over each other's text in the shared file.
      if (!run->bAuditInMemory) CreateAuditShadow(run);
    }
  }

  // Map adapter trace of a launcher run.
  if (!InProcessRun(run) && run->pRequest != nullptr && !FixAdapterTrace(run, run->pRequest)) ok = 0;
  return ok;
}

}  // extern "C"
