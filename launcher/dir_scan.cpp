// Directory scanner and file tracking (see dir_scan.h).
#include "launcher/dir_scan.h"

#include <errno.h>
#include <fnmatch.h>
#include <search.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/launcher_settings.h"
#include "core/stop_wait.h"
#include "runtime/debug_records.h"

namespace {

void dbg(long line, const char *message, const char *extra = nullptr) {
  fnDoDebug(__FILE__, line, errno, message, extra, GALV_DEBUG_INFO);
}

// Text beyond 1023 characters is cut off by vsnprintf. The format attribute lets GCC and Clang
// check the arguments against the format string.
__attribute__((format(printf, 2, 3))) void dbgf(long line, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  fnDoDebug(__FILE__, line, errno, text, nullptr, GALV_DEBUG_INFO);
}

bool endsWithTmp(const char *name) {
  // The length test keeps name + n - 4 from pointing before the start of a short name. The match
  // is case-sensitive: "a.tmp" and ".tmp" count, "a.TMP" does not.
  size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".tmp") == 0;
}

} // namespace

extern "C" {

int createFileName(const char *dir, char **ppszFileName, uint32_t *pnNameMax) {
  // The caller must pass a null pointer; overwriting a live buffer here would leak it.
  if (*ppszFileName != nullptr) {
    dbg(__LINE__, "Error: createFileName() -  pszFileName: Detected Non-Null File Name Argument.");
    return -1;
  }
  long max = pathconf(dir, _PC_NAME_MAX);
  // pathconf returns -1 on error and also when there is no fixed limit, so 255 stands in. That
  // gives a 256-byte buffer with the terminator, and fileInfo relies on the same nNameMax + 1 when
  // it copies names.
  if (max <= 0 || max > 65535) max = 255;
  *pnNameMax = (uint32_t)max;
  *ppszFileName = (char *)calloc(1, (size_t)max + 1);
  if (*ppszFileName == nullptr) {
    dbg(__LINE__, "Error: createFileName() -  pszFileName: Memory Allocation Error.");
    return -1;
  }
  return 0;
}

int getFileStat(const char *dir, const char *name, struct stat *st) {
  const char *d = (dir != nullptr && *dir) ? dir : ".";
  // The extra 2 bytes are the slash and the terminator: "in" and "a.txt" need 2 + 5 + 2 = 9 bytes
  // for "in/a.txt".
  size_t len = strlen(d) + strlen(name) + 2;
  char *path = (char *)malloc(len);
  if (path == nullptr) {
    dbg(__LINE__, "Error: getFileStat() -  pszFullPathName: Memory Allocation Error.");
    return -1;
  }
  snprintf(path, len, "%s/%s", d, name);
  // stat follows symbolic links, so a link to a regular file later counts as regular, while a
  // dangling link fails.
  int rc = stat(path, st);
  free(path);
  if (rc != 0) return -1;
  if (st->st_mtime < 0) return -1;
  return 0;
}

// Opens the directory on first use, then returns one readable entry per call, whatever its type.
// The end of a pass is not a separate result: the directory is rewound and the first entry of the
// next pass comes back with bEndOfPass set to 1. The flag stays set until the caller clears it,
// asks for a rewind or reopens the scan.
int fileInfo(DIRSCANINFO *pFI, const char *dir, int rewind) {
  if (!pFI->bOpen && dir != nullptr) {
    if (createFileName(dir, &pFI->pszFileName, &pFI->nNameMax) != 0) {
      pFI->nErrStatus = errno;
      dbg(__LINE__, "Error: fileInfo() - Unable To Create FileName String.");
      return -1;
    }
    pFI->ppDirEntryResult = &pFI->pDirEntryResult;
    pFI->pDir = opendir(dir);
    if (pFI->pDir == nullptr) {
      pFI->nErrStatus = errno;
      dbgf(__LINE__, "Error: fileInfo() - Unable To Open Dir - %s", dir);
      // Freed and nulled so that a later attempt passes the null check in createFileName.
      free(pFI->pszFileName);
      pFI->pszFileName = nullptr;
      return -1;
    }
    pFI->bOpen = 1;
    pFI->bEndOfPass = 0;
  }
  // Closing releases the name buffer and the directory stream but leaves the tree and list alone;
  // scanDir frees those through doCleanup.
  if (dir == nullptr) {
    free(pFI->pszFileName);
    pFI->pszFileName = nullptr;
    pFI->pDirEntryResult = nullptr;
    pFI->pDirEntrySaved = nullptr;
    if (pFI->pDir != nullptr) closedir(pFI->pDir);
    pFI->pDir = nullptr;
    pFI->bOpen = 0;
    return 0;
  }
  bool endRewind = false;
  for (;;) {
    if (endRewind || rewind == 1) {
      // The pause comes before each rewind, whether the pass ended or the caller asked for it. A
      // negative delay setting is taken as 0.
      WaitUnlessStopping(gnDirmonScanDelay > 0 ? static_cast<uint64_t>(gnDirmonScanDelay) : 0);
      rewinddir(pFI->pDir);
      pFI->bEndOfPass = endRewind ? 1 : 0;
      endRewind = false;
      rewind = 0;
    }
    struct dirent *entry;
    do {
      // readdir returns null both at the end and on failure, and errno alone tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      entry = readdir(pFI->pDir);
    } while (entry == nullptr && errno == EINTR);
    pFI->pDirEntryResult = entry;
    if (entry == nullptr) {
      if (errno == 0) {
        endRewind = true;
        continue;
      }
      pFI->nErrStatus = errno;
      dbgf(__LINE__, "Error: FOUND_EndOfDir -[%ld], pFI->nErrStatus -[%ld], errno - [%ld]  in reading dir.", 0L,
           (long)pFI->nErrStatus, (long)errno);
      dbg(__LINE__, "Error: fileInfo() - Exiting Processing.");
      return -1;
    }
    if (endsWithTmp(entry->d_name)) continue;
    snprintf(pFI->pszFileName, (size_t)pFI->nNameMax + 1, "%s", entry->d_name);
    // A failed stat of an earlier entry (a dangling link) must not be taken for a failure of this one.
    errno = 0;
    // A file can vanish between readdir and stat, so an entry that cannot be examined is skipped
    // and does not end the scan.
    if (getFileStat(dir, pFI->pszFileName, &pFI->st) != 0) {
      errno = 0;
      continue;
    }
    pFI->bRegular = S_ISREG(pFI->st.st_mode) ? 1 : 0;
    if (errno != 0) {
      pFI->nErrStatus = errno;
      dbg(__LINE__, "Error: fileInfo() - getFileStat error");
    }
    return errno;
  }
}

int findFile(DIRSCANINFO *pFI, const char *dir, const char *pattern) {
  for (;;) {
    int rc = fileInfo(pFI, dir, 0);
    if (rc != 0) return rc;
    // At the end of a pass the entry in hand already belongs to the next one, so it is left
    // unmatched and the caller must look at bEndOfPass before using pszFileName.
    if (dir == nullptr || pFI->bEndOfPass == 1) return 0;
    if (!pFI->bRegular) continue;
    // With flags 0 a wildcard also matches a leading dot, so "*" finds ".profile".
    int m = fnmatch(pattern, pFI->pszFileName, 0);
    if (m == FNM_NOMATCH) continue;
    if (m == 0) return 0;
    dbgf(__LINE__, "Error: fileFile() - File Matching On File: %s", pFI->pszFileName);
    return -1;
  }
}

int galvFindFiles(DIRSCANINFO **ppFI, char *pszTemplate, const char *pattern) {
  DIRSCANINFO *pFI = *ppFI;
  char *cut = nullptr;
  const char *dir = pszTemplate;
  if (pattern == nullptr) {
    size_t n = strlen(pszTemplate);
    if (n == 0 || pszTemplate[n - 1] == '/') {
      dbg(__LINE__, "galvFileFiles - Error; Template Not Found In pszDirName.");
      return -1;
    }
    cut = strrchr(pszTemplate, '/');
    if (cut == nullptr) {
      dbg(__LINE__, "galvFileFiles - Error; Unable To Find End Dir Delimiter.");
      return -1;
    }
    *cut = '\0';
    pattern = cut + 1;
  }
  int rc = findFile(pFI, dir, pattern);
  if (cut != nullptr) *cut = '/';
  if (rc != 0) {
    dbg(__LINE__, "galvFindGslFiles() - Error Detected In Doing File Matching For Dir: ", pszTemplate);
    return -1;
  }
  if (pFI->bEndOfPass == 1) {
    pFI->bMatch = 0;
    // Closing here makes the next call reopen the directory and start a new listing; bEndOfPass
    // stays 1 until that reopening resets it.
    if (findFile(pFI, nullptr, nullptr) != 0) {
      dbg(__LINE__, "galvFindGslFiles() - Error Detected In Stopping File Matching For Dir: ", pszTemplate);
      return -1;
    }
  } else {
    pFI->bMatch = 1;
  }
  return 0;
}

// ---- Tracking ----------------------------------------------------------------------------------------

int fileNodeCompare(const void *a, const void *b) {
  // Names alone decide the order, so a probe on the stack with just pszName filled in is enough
  // for tfind and tdelete.
  return strcmp(((const FILENODE *)a)->pszName, ((const FILENODE *)b)->pszName);
}

int addNode(DIRSCANINFO *pFI) {
  FILENODE *node = (FILENODE *)calloc(1, sizeof(FILENODE));
  if (node == nullptr) {
    dbg(__LINE__, "Error: addNode() - Memory Allocation Error: nodeptr.");
    return -1;
  }
  node->pszName = strdup(pFI->pszFileName);
  if (node->pszName == nullptr) {
    free(node);
    dbg(__LINE__, "Error: addNode() - Memory Allocation Error: strptr.");
    return -1;
  }
  node->ino = pFI->st.st_ino;
  node->mtime = pFI->st.st_mtime;
  // tsearch returns a pointer to a tree node whose first member is the stored key, hence the
  // FILENODE ** cast. A result holding another key means the name was already present.
  void *res = tsearch(node, &pFI->pTree, fileNodeCompare);
  if (res == nullptr) {
    free(node->pszName);
    free(node);
    dbgf(__LINE__, "Error: addNode() -  Unable To Create New File Node: [%s].", pFI->pszFileName);
    return -1;
  }
  if (*(FILENODE **)res != node) { // already tracked: keep the existing node
    free(node->pszName);
    free(node);
  }
  pFI->pLastNode = res;
  pFI->nChangeType = DIRSCAN_NEW;
  // This borrows the tree's own copy of the name, so it is valid until that node is deleted.
  pFI->pszChangedFile = (*(FILENODE **)res)->pszName;
  return 0;
}

int addToFileList(DIRSCANINFO *pFI) {
  FILELISTENTRY *e = (FILELISTENTRY *)calloc(1, sizeof(FILELISTENTRY));
  if (e == nullptr) return -1;
  e->pszName = strdup(pFI->pszFileName);
  if (e->pszName == nullptr) {
    free(e);
    return -1;
  }
  // This points into the scan record itself, as ppDirEntryResult does, so a record in use must not
  // be moved or copied to another address.
  e->ppLastNode = &pFI->pLastNode;
  e->pPrev = pFI->pListTail;
  if (pFI->pListTail != nullptr)
    pFI->pListTail->pNext = e;
  else
    pFI->pListHead = e;
  pFI->pListTail = e;
  return 0;
}

int updateFileData(DIRSCANINFO *pFI, const char *key, int changed) {
  if (changed == 1) {
    FILENODE probe = {const_cast<char *>(key), 0, 0};
    void *res = tfind(&probe, &pFI->pTree, fileNodeCompare);
    if (res == nullptr) {
      dbgf(__LINE__, "Error: updateFileData() - Unable To Find Node - [%s] For Update.", key);
      return -1;
    }
    (*(FILENODE **)res)->mtime = pFI->st.st_mtime;
  }
  // Marks the list entry as met in this pass, which keeps doDeleteCheck from dropping it. Tree and
  // list must hold the same names; one found in the tree but not here is an error.
  for (FILELISTENTRY *e = pFI->pListHead; e != nullptr; e = e->pNext) {
    if (strcmp(e->pszName, key) == 0) {
      e->bSeen = 1;
      return 0;
    }
  }
  dbgf(__LINE__, "Error: updateFileData() - Unable To Locate Item In FileList - [%s].", key);
  return -1;
}

int checkFileChange(DIRSCANINFO *pFI, const char *dir) {
  FILENODE probe = {pFI->pszFileName, 0, 0};
  void *res = tfind(&probe, &pFI->pTree, fileNodeCompare);
  if (res != nullptr) {
    FILENODE *node = *(FILENODE **)res;
    int changed = 0;
    // Only a strictly later modification time counts as a change. With 100 stored, 105 is reported
    // and becomes the new reference; a following 105 or 103 is not.
    if (node->mtime < pFI->st.st_mtime) {
      node->mtime = pFI->st.st_mtime;
      pFI->pszChangedDir = const_cast<char *>(dir);
      pFI->nChangeType = DIRSCAN_CHANGED;
      pFI->pszChangedFile = node->pszName;
      changed = 1;
    }
    if (updateFileData(pFI, pFI->pszFileName, changed) != 0) {
      dbgf(__LINE__, "Error: checkFileChange -  In Updating Node For [%s].", pFI->pszFileName);
      return -1;
    }
    return 0;
  }
  if (addNode(pFI) != 0) {
    dbgf(__LINE__, "Error: checkFileChange() -  In Adding New File: %s.", pFI->pszFileName);
    return -1;
  }
  if (addToFileList(pFI) != 0) {
    dbgf(__LINE__, "Error: checkFileChange() -  Unable To Add File: [%s] To Delete List.", pFI->pszFileName);
    return -1;
  }
  // A new file has been met in this pass, so the coming delete check must keep it.
  pFI->pListTail->bSeen = 1;
  pFI->pszChangedDir = const_cast<char *>(dir);
  return 0;
}

int deleteNode(void **root, const char *name) {
  FILENODE probe = {const_cast<char *>(name), 0, 0};
  void *res = tfind(&probe, root, fileNodeCompare);
  if (res == nullptr) {
    dbgf(__LINE__, "Error: deleteNode() - Expected: Value [%s] Not Found.", name);
    return -1;
  }
  FILENODE *node = *(FILENODE **)res;
  // The node leaves the tree before its name is freed, because tdelete compares names on its way
  // down.
  tdelete(&probe, root, fileNodeCompare);
  free(node->pszName);
  free(node);
  return 0;
}

static void unlinkEntry(DIRSCANINFO *pFI, FILELISTENTRY *e) {
  if (e->pPrev != nullptr)
    e->pPrev->pNext = e->pNext;
  else
    pFI->pListHead = e->pNext;
  if (e->pNext != nullptr)
    e->pNext->pPrev = e->pPrev;
  else
    pFI->pListTail = e->pPrev;
  free(e->pszName);
  free(e);
}

int deleteFileData(DIRSCANINFO *pFI) {
  FILELISTENTRY *e = pFI->pListHead;
  while (e != nullptr) {
    // Taken first because unlinkEntry frees the current entry.
    FILELISTENTRY *next = e->pNext;
    if (!e->bDeleted) {
      // Survivors start the next pass unseen and must be met again to stay tracked.
      e->bSeen = 0;
      e->bDeleted = 0;
    } else {
      if (deleteNode(&pFI->pTree, e->pszName) != 0) return -1;
      unlinkEntry(pFI, e);
    }
    e = next;
  }
  return 0;
}

// Runs at the end of a pass: entries not seen since the last check are marked, then removed from
// tree and list. The change fields describe a deletion just while this runs; scanDir does not
// return for it.
int doDeleteCheck(DIRSCANINFO *pFI, const char *dir) {
  pFI->bDeleteCheck = 1;
  for (pFI->pListCursor = pFI->pListHead; pFI->pListCursor != nullptr; pFI->pListCursor = pFI->pListCursor->pNext) {
    if (!pFI->pListCursor->bSeen) {
      pFI->pListCursor->bDeleted = 1;
      pFI->pszChangedDir = const_cast<char *>(dir);
      pFI->pszChangedFile = pFI->pListCursor->pszName;
      pFI->nChangeType = DIRSCAN_DELETED;
    }
  }
  pFI->bDeleteCheck = 0;
  int rc = deleteFileData(pFI);
  // Cleared even on failure, since pszChangedFile may point at a name that deleteFileData has just
  // freed.
  pFI->pszChangedDir = nullptr;
  pFI->pszChangedFile = nullptr;
  pFI->nChangeType = DIRSCAN_NEW;
  if (rc != 0) {
    dbg(__LINE__, "Error: doDeleteCheck() - In Updating File Tracking List.");
    return -1;
  }
  return 0;
}

int doCleanup(DIRSCANINFO *pFI) {
  // Each list name also removes its tree node, so emptying the list empties the tree.
  while (pFI->pListHead != nullptr) {
    FILELISTENTRY *e = pFI->pListHead;
    deleteNode(&pFI->pTree, e->pszName);
    unlinkEntry(pFI, e);
  }
  pFI->pListCursor = nullptr;
  pFI->pLastNode = nullptr;
  pFI->pszChangedFile = nullptr;
  pFI->pszChangedDir = nullptr;
  return 0;
}

int printFileList(DIRSCANINFO *pFI) {
  int n = 0;
  for (FILELISTENTRY *e = pFI->pListHead; e != nullptr; e = e->pNext, ++n)
    dbgf(__LINE__, "Info: printFileList() - File: [%s]", e->pszName);
  dbgf(__LINE__, "Info: printFileList() - Files Found: [%d]", n);
  return 0;
}

// The first pass records the files silently; later passes return at each new or newer file, and
// the next call goes on from the following entry. For example, a file stored with time 100 and
// rewritten at 120 is reported in the next pass that reaches it. Without changes the call keeps
// scanning and does not return.
int scanDir(DIRSCANINFO *pFI, const char *dir) {
  pFI->pszChangedDir = nullptr;
  // The flag can still be set if the previous call returned before clearing it, for instance
  // through bStepOnly.
  if (pFI->bEndOfPass == 1) {
    if (pFI->pListHead != nullptr && doDeleteCheck(pFI, dir) != 0) {
      dbg(__LINE__, "Error: scanDir() - In Processing doDeleteCheck().");
      return -1;
    }
    pFI->bRewind = 1;
    pFI->bEndOfPass = 0;
  }
  for (;;) {
    int rc = fileInfo(pFI, dir, (int)pFI->bRewind);
    if (rc != 0) {
      if (pFI->nErrStatus != 0) {
        dbgf(__LINE__, "Error: scanDir() - In Processing Directory: %s.", dir ? dir : "");
        return -1;
      }
      if (pFI->bStop == 1) {
        struct stat keepSt = pFI->st;
        uint32_t keepType = pFI->nChangeType;
        memset(pFI, 0, sizeof *pFI);
        pFI->st = keepSt;
        pFI->nChangeType = keepType;
        return 0;
      }
      continue;
    }
    if (dir == nullptr) return doCleanup(pFI);
    if (pFI->bStepOnly == 1) return 0;
    if (pFI->bEndOfPass == 1 && pFI->bInitialScanDone == 1) {
      if (pFI->pListHead != nullptr && doDeleteCheck(pFI, dir) != 0) {
        dbg(__LINE__, "Error: scanDir() - In Processing doDeleteCheck().");
        return -1;
      }
      pFI->bEndOfPass = 0;
      // The entry in hand is dropped, so the directory is rewound to read the new pass from its
      // start.
      pFI->bRewind = 1;
      continue;
    }
    pFI->bRewind = 0;
    // No delete check or second rewind is made here: the entry in hand is the first of the second
    // pass and goes straight on to checkFileChange.
    if (pFI->bEndOfPass == 1) { // end of the first pass
      pFI->bInitialScanDone = 1;
      pFI->bEndOfPass = 0;
    }
    if (!pFI->bRegular) continue;
    if (pFI->bInitialScanDone) {
      if (checkFileChange(pFI, dir) != 0) {
        dbgf(__LINE__, "Error: scanDir() - In Monitoring File Change: %s.", pFI->pszFileName);
        return -1;
      }
      // pszChangedDir is the signal for a report; it was cleared on entry, and checkFileChange
      // sets it for a new or newer file.
      if (pFI->pszChangedDir != nullptr) return 0;
    } else {
      if (addNode(pFI) != 0) {
        dbgf(__LINE__, "Error: scanDir() - In Monitoring Dir: %s.", dir);
        dbgf(__LINE__, "Error: scanDir() - In Monitoring New File: %s.", pFI->pszFileName);
        return -1;
      }
      if (addToFileList(pFI) != 0) {
        dbgf(__LINE__, "Error: scanDir() -  Unable To Add File: [%s] To Delete List.", pFI->pszFileName);
        return -1;
      }
      // Left unseen so that the second pass must find the file again; otherwise a file deleted in
      // between would stay tracked one pass longer.
      pFI->pListTail->bSeen = 0;
    }
  }
}

int64_t setMFD(MFD *node, const DIRSCANINFO *scan) {
  if (node == nullptr || scan == nullptr) return -1;
  // The name is borrowed, and closing the scan frees its buffer, so copy it if it must outlive the
  // scan.
  node->pszFileName = scan->pszFileName;
  node->llSize = static_cast<int64_t>(scan->st.st_size);
  node->tModified = static_cast<int64_t>(scan->st.st_mtime);
  return node->tModified;
}

} // extern "C"
