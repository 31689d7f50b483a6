/*
 * Ends one card, then one burst, of a running map. galvEndCard notes a card's byte count and
 * status, turns its memory blocks into one buffer and, for an output, hands the result on and
 * settles it if its scope asks for that; galvEndBurst settles all cards together and then resets
 * their records. Both work on the records in IoState, where pData may be a buffer of its own or
 * the same memory as a block, so a free has to tell the two apart. An input that ends with burst
 * set switches the state to bursting, and outputs ended after it follow.
 */
#include "cardio/end_of_card.h"

#include <stdlib.h>
#include <string.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_log.h"
#include "cardio/cleanup.h"
#include "cardio/io_callbacks.h"
#include "cardio/audit_bursts.h"
#include "core/map_run_record.h"
#include "platform/qpi/qpi.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

namespace {

bool IsAdapterOutputKind(uint16_t k) {
  return k == IOT_DB || k == IOT_APP || k == IOT_STREAM32 || k >= IOT_ADAPTER_FIRST;
}
bool IsAdapterInputKind(uint16_t k) { return k == IOT_DB || k == IOT_APP || k >= IOT_ADAPTER_FIRST; }

bool AuditWantsBursts(const MAPSTORUN *run) {
  return run != nullptr && run->eo.bAuditOn && (run->dwAuditBurst != 0 || (run->dwAuditData & 0xFFFFu) != 0);
}

// Tells whether pData is the same memory as a block; freeing it both as pData and as a block would
// release it twice. Null matches no block.
bool IsBlockBuffer(const CardIoRecord *r, const char *p) {
  for (uint32_t b = 0; p != nullptr && b < r->dwBlocks; ++b)
    if (r->pBlocks[b].pData == p) return true;
  return false;
}

// The blocks of r in one new buffer of dwLength bytes (1 when empty); null when memory is short.
char *JoinBlocks(const CardIoRecord *r) {
  // calloc leaves zeros where a block has no data or the blocks fall short of dwLength. Each copy
  // is cut to the room left: with dwLength 10 and two blocks of 6, the second gives 4 bytes.
  char *buf = static_cast<char *>(calloc(r->dwLength ? r->dwLength : 1, 1));
  if (buf == nullptr) return nullptr;
  uint32_t at = 0;
  for (uint32_t b = 0; b < r->dwBlocks && at < r->dwLength; ++b) {
    uint32_t n = r->pBlocks[b].dwLen;
    if (n > r->dwLength - at) n = r->dwLength - at;
    if (r->pBlocks[b].pData != nullptr) memcpy(buf + at, r->pBlocks[b].pData, n);
    at += n;
  }
  return buf;
}

// Replaces pData by a fresh join of the blocks, releasing a previous buffer of the record's own.
bool Regather(CardIoRecord *r) {
  // The join comes first, so when memory is short the record keeps its old pData.
  char *joined = JoinBlocks(r);
  if (joined == nullptr) return false;
  if (r->bOwnsData && r->pData != nullptr && !r->bEchoOwned && !IsBlockBuffer(r, r->pData)) free(r->pData);
  r->pData = joined;
  r->bOwnsData = 1;
  return true;
}

void MarkNoMemory(CardIoRecord *r) {
  r->lAdptRc = -99995;
  GetStringFromResource(0, "AdptMemError", r->szMsg, sizeof r->szMsg);
  r->szMsg[sizeof r->szMsg - 1] = '\0';
}

}  // namespace

extern "C" {

int32_t galvEndCard(void *state, int32_t handle, uint32_t bytes, int32_t burst, uint16_t status) {
  IoState *s = static_cast<IoState *>(state);
  CardIoRecord *r = IoRecordOf(s, handle, "galvEndCard");
  if (r == nullptr) return -1;
  MAPSTORUN *run = s->pRun;
  // An output already ended outside burst operation is left as it is.
  if (!r->bInput && !s->bBursting && r->bEnded) return 0;
  r->dwCardBytes = bytes;
  r->wStatus = status;

  if (run != nullptr) {
    uint16_t cards = RunCardCount(run);
    // The activity card steps on at each end of card and wraps to 0: from 0, with 2 inputs among 3
    // cards, it goes 1, 2, 0 and dwActivity goes 2, 4, 2.
    run->dwActivityCard++;
    if (run->dwActivityCard >= cards) run->dwActivityCard = 0;
    run->dwActivity = static_cast<int32_t>(run->dwActivityCard) < run->nInputs ? 2 : 4;
    // Outputs are numbered from their own start: iOpenCard 3 with 2 inputs is reported as 1. The
    // event names burst dwBursts + 1 because galvEndBurst counts the burst later.
    uint32_t number = run->iOpenCard - (r->bInput ? 0 : static_cast<uint32_t>(run->nInputs));
    qpiMapReportEvent(reinterpret_cast<QPIOBJECT>(run->hMapObject), r->bInput ? 2 : 8, s->dwBursts + 1, number);
  }

  if (r->wHandling == IOH_MEMORY && !r->bStream) {
    r->wWritten = 1;
    if (r->dwBlocks == 0) {
      if (r->bOwnsData && !r->bEchoOwned) free(r->pData);
      r->pData = nullptr;
      r->bOwnsData = 0;
    } else if (r->pBlocks[0].pData == nullptr || r->bEchoOwned) {
      r->pData = r->pBlocks[0].pData;
    } else if (!Regather(r)) {
      MarkNoMemory(r);
      return -1;
    }
  }

  CardRunSlot *slot = nullptr;
  if (run != nullptr && run->pCardSlots != nullptr && r->wCardIdx < RunCardCount(run))
    slot = &run->pCardSlots[r->wCardIdx];

  if (!r->bInput) {
    if (s->bBursting) r->bBurstMode = 1;
    if (IsAdapterOutputKind(r->wIOType)) {
      char *name = r->pszName;
      if (!SetOutputBuffer(name, s, handle - 1)) return -1;
      r = &s->pCardIo[handle - 1];
    }
    // An output whose slot has scope 4 is settled alone, and only after SetOutputBuffer succeeded.
    // bEnded follows, so a second end outside bursts returns 0 at the top and cannot settle it
    // again.
    if (slot != nullptr && slot->wScope == 4 && run != nullptr)
      DoCleanup(run, s->pTable, status, 0, r->wCardIdx);
    s->pCardIo[handle - 1].bEnded = 1;
    return 0;
  }
  if (burst != 0) {
    s->bBursting = 1;
    r->bBurstMode = 1;
  }
  // For an adapter input the reported bytes have to equal dwLength; a difference fails the card
  // even at end of data.
  if (IsAdapterInputKind(r->wIOType) && bytes != r->dwLength) return -1;
  return r->bEof ? 1 : 0;
}

int32_t galvEndBurst(void *state, uint16_t status, int16_t restart) {
  IoState *s = static_cast<IoState *>(state);
  if (s == nullptr) return 50;
  MAPSTORUN *run = s->pRun;
  s->dwBursts++;
  QPIOBJECT map = run ? reinterpret_cast<QPIOBJECT>(run->hMapObject) : nullptr;
  uint16_t cards = run ? RunCardCount(run) : 0;
  qpiMapReportEvent(map, 32, s->dwBursts, cards);
  if (restart) qpiPropertySetInteger(map, 149, 0, -1);
  uint16_t burstStatus = status;
  // The code after clean-up, not the one passed in, goes to the run, the audit and the caller, so
  // a failed commit turns a good burst into a failed one.
  if (run != nullptr) burstStatus = DoCleanup(run, s->pTable, status, 0, -1);
  if (run != nullptr) {
    run->dwActivity = 2;
    run->dwActivityCard = 0;
    run->dwBurstWord1 = 0;
    run->dwBurstWord2 = 0xFFFFFFFFu;
    run->wRc = burstStatus;
  }
  if (AuditWantsBursts(run)) {
    DoBurstStatus(s->pTable, burstStatus);
    s->bBurstOpen = 0;
  }

  for (uint16_t i = 0; run != nullptr && i < cards; ++i) {
    int index = FindIOindex(s->pTable, i);
    if (index <= 0) continue;
    CardIoRecord *r = &s->pCardIo[index];
    // A running offset over the bursts: cards of 100 and then 50 bytes move it on by 150.
    r->dwBurstBase += r->dwCardBytes;
    bool memory = r->wHandling == IOH_MEMORY;
    if (r->bBurstMode) {
      r->bFetched = 0;
      if (memory && r->wIOType != IOT_ECHO && (!r->bInput || !r->bAdptSpans)) {
        r->dwLength = 0;
        r->dwPos = 0;
        if (r->bOwnsData && !r->bEchoClosed) {
          // A buffer that is also a block is left to the block loop below, which frees it because
          // pData no longer matches it.
          if (!IsBlockBuffer(r, r->pData)) free(r->pData);
          r->pData = nullptr;
          r->bOwnsData = 0;
        }
        if (r->bInput && r->bStream && r->wIOType != IOT_STREAM31) {
          QPIOBJECT adapter = run->pCardSlots ? run->pCardSlots[i].pAdapterObject : nullptr;
          QPIOBJECT stream = nullptr;
          if (qpiPropertyGetObject(adapter, 320, 0, &stream) != 0 || qpiStreamSetSize(stream, 0) != 0) return 50;
        }
      }
    }
    if (memory && r->dwBlocks != 0) {
      // The join has to come before the loop below, which frees the blocks holding the bytes.
      if (r->wWritten == 2 && !Regather(r)) return 50;
      r->wWritten = 0;
      for (uint32_t b = 0; b < r->dwBlocks; ++b) {
        char *p = r->pBlocks[b].pData;
        // Echoed blocks and the one pData still points to must survive; the others are released
        // here.
        if (r->bEchoOwned || (b == 0 && r->bEchoInput) || p == r->pData) continue;
        free(p);
        r->pBlocks[b].pData = nullptr;
      }
      // Echo cards keep their whole data across bursts; other cards in burst mode start afresh.
      if (r->bBurstMode && !r->bAdptSpans && r->wIOType != IOT_ECHO) {
        free(r->pBlocks);
        r->pBlocks = nullptr;
        r->dwBlocks = 0;
      } else if (r->pData == nullptr) {
        free(r->pBlocks);
        r->pBlocks = nullptr;
        r->dwBlocks = 0;
      } else {
        // The kept buffer becomes the only block and spans the card: 120 bytes give dwFirst 0,
        // dwLen 120 and dwLast 119.
        MemBlock *one = static_cast<MemBlock *>(realloc(r->pBlocks, sizeof(MemBlock)));
        if (one == nullptr) return 50;
        r->pBlocks = one;
        r->dwBlocks = 1;
        one->pData = r->pData;
        one->dwFirst = 0;
        one->dwLen = r->dwLength;
        one->dwLast = r->dwLength - 1;
      }
    }
  }
  uint16_t reported = 0;
  // A status that IsSuccess accepts under the run's warning mask returns 0, though run->wRc keeps
  // the code itself.
  return IsSuccess(&reported, run ? run->dwWarningMask : 0, burstStatus) ? 0 : burstStatus;
}

}  // extern "C"
