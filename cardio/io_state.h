// The run I/O state behind slot 12 of the engine I/O callback table, and one record per handle.
// Handle h is record h - 1; record 0 (handle 1) is never opened, so index 0 means "no record".
#pragma once

#include <stdint.h>

#include <lvx/io_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;
struct RunArguments;

enum { IO_NONE_IDX = 65535 };

// Kinds of an open or create (wIOType).
enum {
  IOT_FILE = 0,
  IOT_FILE_NOLOCK = 1,
  IOT_WORK = 2,
  IOT_TRACE = 3,
  IOT_ECHO = 4,
  IOT_DB = 5,
  IOT_APP = 6,
  IOT_AUDIT = 20,
  IOT_OWN = 21,
  IOT_WINDOW = 22,
  IOT_STREAM31 = 31,
  IOT_STREAM32 = 32,
  IOT_ADAPTER_FIRST = 100
};

// wHandling values besides the requested kind.
enum { IOH_MEMORY = 4, IOH_WINDOW = 22 };

typedef struct MemBlock {
  char *pData;
  uint32_t dwLen;
  uint32_t dwFirst;
  uint32_t dwLast;  // inclusive
} MemBlock;

typedef struct CardIoRecord {
  uint32_t dwBurstBase;
  uint32_t dwCardBytes;
  MemBlock *pBlocks;
  uint32_t dwBlocks;
  struct IoState *pParentIo;
  int32_t nParentHandle;
  uint32_t dwWinStart;
  uint32_t dwWinLen;
  uint32_t bStream;
  void *pStream;
  uint32_t bBurstMode;
  uint32_t bEnded;
  uint32_t bEof;
  uint32_t bFetched;
  uint32_t bOwnsData;
  uint32_t bEchoClosed;
  uint32_t bAdptSpans;
  uint32_t bEchoOwned;
  uint32_t bEchoInput;
  uint32_t tStamp;
  char *pData;
  uint32_t dwLength;
  uint32_t dwPos;
  uint32_t dwAdptWord;
  uint32_t dwSize;
  int32_t fd;
  uint32_t bInput;
  uint32_t bClosed;
  uint32_t bCleaned;
  int32_t lAdptRc;
  uint16_t wStatus;
  uint16_t wHandling;
  uint16_t wIOType;
  uint16_t wCardIdx;
  uint16_t wEchoIdx;
  uint8_t bFlags;
  char szMsg[100];
  char *pszName;
  uint16_t wWritten;
  // An output card whose bytes did not all reach its file (short write, no space, close failed,
  // open failed): never committed.
  uint32_t bWriteFailed;
} CardIoRecord;

typedef struct IoState {
  IoCallbackTable *pTable;
  uint32_t dwBursts;
  uint32_t dwBurstRestarts;
  uint32_t bBursting;
  uint32_t bBurstOpen;
  CardIoRecord *pCardIo;
  struct MAPSTORUN *pRun;
  uint32_t bBurstHeaders;
  uint16_t wCardSeq;
  uint16_t wIoCount;
  struct RunArguments *pRunArgs;
  // Some output card or work file of the run could not be written: no output of the run is
  // committed and no input deleted.
  uint32_t bOutputWriteFailed;
  // Some input card of the run could not be opened or read: a failed run deletes no input.
  uint32_t bInputReadFailed;
  // A card or work file could not be opened for want of descriptors or memory: the run commits and
  // deletes nothing, and the launcher runs it again.
  uint32_t bShortOfResources;
} IoState;

// Marks r (an output card or a work file of the run) as not written whole.
void MarkOutputWriteFailed(IoState *state, CardIoRecord *r);
// Marks the run as one whose input card r could not be opened or read (r not an input: nothing).
void MarkInputReadFailed(IoState *state, const CardIoRecord *r);

// Record of handle h in state, or null (and a debug record) when h is not a handle of this run.
CardIoRecord *IoRecordOf(IoState *state, int32_t handle, const char *caller);

#ifdef __cplusplus
}
#endif
