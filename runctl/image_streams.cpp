#include "runctl/image_streams.h"

#include <string.h>

#include "cardio/io_state.h"

namespace {

CardIoRecord *ImageRecord(void *state) {
  IoState *s = static_cast<IoState *>(state);
  return s != nullptr ? s->pCardIo : nullptr;
}

}  // namespace

extern "C" {

int32_t rungalOpen(void *state, const char *, uint16_t, uint16_t) {
  CardIoRecord *r = ImageRecord(state);
  if (r == nullptr) return -1;
  r->dwPos = 0;
  return 1;
}

int32_t rungalSeek(void *state, int32_t, int32_t offset, uint16_t whence) {
  CardIoRecord *r = ImageRecord(state);
  if (r == nullptr) return -1;
  const int64_t size = r->dwLength;
  int64_t pos = r->dwPos;
  if (whence == 0)
    pos = offset;
  else if (whence == 1)
    pos += offset;
  else if (whence == 2)
    pos = size - offset;
  // A position outside the image would let a later read copy bytes that are not the map's.
  if (pos < 0) pos = 0;
  if (pos > size) pos = size;
  r->dwPos = static_cast<uint32_t>(pos);
  return static_cast<int32_t>(pos);
}

int32_t rungalRead(void *state, int32_t, void *buffer, uint32_t count) {
  CardIoRecord *r = ImageRecord(state);
  if (r == nullptr || buffer == nullptr || r->pData == nullptr || r->dwPos >= r->dwLength) return 0;
  uint32_t left = r->dwLength - r->dwPos;
  uint32_t n = count < left ? count : left;
  // Int32 result: never report more than it can carry.
  if (n > 0x7fffffffu) n = 0x7fffffffu;
  memcpy(buffer, r->pData + r->dwPos, n);
  r->dwPos += n;
  return static_cast<int32_t>(n);
}

int32_t rungalClose(void *, int32_t, int32_t) { return 0; }

void UseImageStreams(IoCallbackTable *table, const void *image, uint32_t size) {
  if (table == nullptr) return;
  table->galvOpen = rungalOpen;
  table->galvClose = rungalClose;
  table->galvRead = rungalRead;
  table->galvSeek = rungalSeek;
  CardIoRecord *r = ImageRecord(table->pIoState);
  if (r == nullptr) return;
  // Not owned: FreeGalvIO leaves data alone unless the record owns it.
  r->pData = static_cast<char *>(const_cast<void *>(image));
  r->dwLength = size;
  r->dwPos = 0;
  r->bOwnsData = 0;
}

}  // extern "C"
