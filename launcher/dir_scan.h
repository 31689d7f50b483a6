// Directory scanner with file tracking, driven through one caller-owned scan record.
// findFile lists the regular files of a directory that match a shell pattern, one per call;
// scanDir watches a directory over repeated passes and reports new or newer files.
// A record belongs to one thread at a time and must be zeroed before first use.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { DIRSCAN_NEW = 1, DIRSCAN_CHANGED = 2, DIRSCAN_DELETED = 3 };

typedef struct FILENODE {
  char *pszName;
  ino_t ino;
  time_t mtime;
} FILENODE;

typedef struct FILELISTENTRY {
  struct FILELISTENTRY *pPrev;
  char *pszName;
  uint32_t bSeen;
  uint32_t bDeleted;
  void **ppLastNode;
  struct FILELISTENTRY *pNext;
} FILELISTENTRY;

typedef struct DIRSCANINFO {
  uint32_t bOpen;
  uint32_t bRegular;
  uint32_t nNameMax;
  int32_t nErrStatus;
  DIR *pDir;
  struct dirent **ppDirEntryResult; // points at pDirEntryResult
  void *pReserved1;
  struct dirent *pDirEntryResult;   // current entry; null at the end of the directory
  struct dirent *pDirEntrySaved;
  struct stat st;
  void *pReserved2;
  char *pszChangedDir;
  char *pszFileName;
  char *pszChangedFile;
  uint32_t nChangeType;
  uint32_t bEndOfPass;
  void *pTree;
  FILELISTENTRY *pListHead, *pListCursor, *pListTail;
  uint32_t bDeleteCheck;
  void *pLastNode;
  uint32_t bInitialScanDone;
  uint32_t bStop;
  uint32_t bRewind;
  uint32_t bStepOnly;
  uint32_t bMatch;
} DIRSCANINFO;

// Next regular file of dir matching pattern in pszFileName, or the end of a pass (bEndOfPass 1);
// a null dir closes the scan. 0 or -1.
int findFile(DIRSCANINFO *pFI, const char *dir, const char *pattern);
// One findFile step for dir and pattern, or for a "dir/pattern" template when pattern is null.
// bMatch tells whether pszFileName holds a match; at the end of a pass the scan is closed. 0 or -1.
int galvFindFiles(DIRSCANINFO **ppFI, char *pszTemplate, const char *pattern);
// One step of watching dir; a change is reported through pszChangedDir, pszChangedFile and
// nChangeType. A null dir ends the scan and frees the tracking. 0 or -1.
int scanDir(DIRSCANINFO *pFI, const char *dir);

// Reader steps.
int fileInfo(DIRSCANINFO *pFI, const char *dir, int rewind);
int createFileName(const char *dir, char **ppszFileName, uint32_t *pnNameMax);
int getFileStat(const char *dir, const char *name, struct stat *st);

// Tracking steps.
int fileNodeCompare(const void *a, const void *b);
int addNode(DIRSCANINFO *pFI);
int checkFileChange(DIRSCANINFO *pFI, const char *dir);
int addToFileList(DIRSCANINFO *pFI);
int deleteNode(void **root, const char *name);
int deleteFileData(DIRSCANINFO *pFI);
int updateFileData(DIRSCANINFO *pFI, const char *key, int changed);
int doDeleteCheck(DIRSCANINFO *pFI, const char *dir);
int doCleanup(DIRSCANINFO *pFI);
int printFileList(DIRSCANINFO *pFI);

// Name, size and modification time of a directory scan's current file.
typedef struct MFD {
  const char *pszFileName; // the scan record's name buffer, valid until the scan moves on
  int64_t llSize;
  int64_t tModified;
} MFD;
// Fills node from the scan record's current file (its name and the status read for it) and returns
// the modification time; -1 (node untouched) without a record. Kept for outside callers.
int64_t setMFD(MFD *node, const DIRSCANINFO *scan);

#ifdef __cplusplus
}
#endif
