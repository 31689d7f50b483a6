/*
 * Gives engine tests a table of I/O functions that work on real files or on strings in memory. The
 * constructor stores static functions in table_ and the object itself in pIoState; each function
 * casts that pointer back and works on the object's handles. Closed handles keep their entry, so
 * names and contents can be checked afterwards and numbers are not reused. File operations and the
 * end-of-card and end-of-burst calls are recorded as text, while entering and leaving the lock is
 * only counted.
 */
#include "tests/support/engine/test_io_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace lvx::testing {
namespace {

// One lock serves all tables in the process.
std::mutex gIoLock;
// A std::mutex cannot say who holds it, so each thread keeps its own note. It is what detects a
// nested enter or a leave without an enter.
thread_local bool tHeld = false;

// SEndBurst answers 0 for these statuses and returns any other status unchanged.
bool IsSuccessCode(uint16_t s) {
  switch (s) {
    case 0: case 14: case 18: case 21: case 26: case 27: case 28: case 29: case 34:
      return true;
    default:
      return false;
  }
}

TestIoTable* Self(void* s) { return static_cast<TestIoTable*>(s); }

}  // namespace

TestIoTable::TestIoTable() {
  table_.galvOpen = &SOpen;
  table_.galvCreat = &SCreat;
  table_.galvSeek = &SSeek;
  table_.galvRead = &SRead;
  table_.galvWrite = &SWrite;
  table_.galvClose = &SClose;
  table_.galvEndCard = &SEndCard;
  table_.galvEndBurst = &SEndBurst;
  table_.galvECS = &SEnter;
  table_.galvLCS = &SLeave;
  // The table points back at this object, so it is usable only while the object lives at the same
  // address.
  table_.pIoState = this;
}

TestIoTable::~TestIoTable() {
  // Also closes descriptors that SClose left open because keep was set.
  for (Handle& h : handles_)
    if (h.fd >= 0) close(h.fd);
}

bool TestIoTable::LockHeldByThisThread() { return tHeld; }

// Handles start at 2, so handle 2 is index 0. Closed handles are returned too, and callers that
// need an open one test closed themselves.
TestIoTable::Handle* TestIoTable::Get(int32_t h) {
  if (h < 2 || static_cast<size_t>(h - 2) >= handles_.size()) return nullptr;
  return &handles_[static_cast<size_t>(h - 2)];
}

std::string TestIoTable::MemoryData(int32_t h) const {
  if (h < 2 || static_cast<size_t>(h - 2) >= handles_.size()) return std::string();
  return handles_[static_cast<size_t>(h - 2)].data;
}

std::string TestIoTable::NameOf(int32_t h) const {
  if (h < 2 || static_cast<size_t>(h - 2) >= handles_.size()) return std::string();
  return handles_[static_cast<size_t>(h - 2)].name;
}

int32_t TestIoTable::HandleOf(const std::string& name) const {
  // The search runs backwards, so the latest open of a name wins.
  for (size_t i = handles_.size(); i > 0; --i)
    if (handles_[i - 1].name == name) return static_cast<int32_t>(i + 1);
  return -1;
}

// True when nothing was opened. A close with keep counts as closed although its descriptor is
// still open.
bool TestIoTable::AllClosed() const {
  for (const Handle& h : handles_)
    if (!h.closed) return false;
  return true;
}

int32_t TestIoTable::Open(const char* name, uint16_t kind, uint16_t flags, bool create) {
  std::string n = name ? name : "";
  int32_t result = -1;
  // A matching name fails without touching the disk. An empty failName turns this off, even for a
  // null name, which has become an empty string.
  if (n != failName || failName.empty()) {
    Handle h;
    h.name = n;
    h.kind = kind;
    // Only a plain open with no flags and a kind other than 1, 2 or 3 is an input; SEndCard
    // reports end of data for inputs alone.
    h.input = !create && flags == 0 && kind != 1 && kind != 2 && kind != 3;
    if (kind == 4 || (kind == 2 && workInMemory)) {
      h.memory = true;
      // Each open of kind 4 takes the next prepared text. Once they are used up, the handle starts
      // empty.
      if (kind == 4 && !create && echoNext_ < echoInputs.size()) h.data = echoInputs[echoNext_++];
      result = static_cast<int32_t>(handles_.size() + 2);
      handles_.push_back(std::move(h));
    } else {
      int of = create ? (O_RDWR | O_CREAT | O_TRUNC) : (flags ? O_RDWR : O_RDONLY);
      h.fd = open(n.c_str(), of | O_CLOEXEC, 0666);
      // A failed open adds no entry, so it uses up no handle number.
      if (h.fd >= 0) {
        result = static_cast<int32_t>(handles_.size() + 2);
        handles_.push_back(std::move(h));
      }
    }
  }
  // The lock state is recorded so that a test can tell whether the caller held the lock while
  // opening.
  Record(std::string(create ? "creat " : "open ") + n + " kind=" + std::to_string(kind) +
         " flags=" + std::to_string(flags) + " locked=" + (tHeld ? "1" : "0") + " -> " + std::to_string(result));
  return result;
}

int32_t TestIoTable::SOpen(void* s, const char* name, uint16_t kind, uint16_t flags) {
  return Self(s)->Open(name, kind, flags, false);
}

int32_t TestIoTable::SCreat(void* s, const char* name, uint16_t kind, uint16_t flags) {
  return Self(s)->Open(name, kind, flags, true);
}

int32_t TestIoTable::SSeek(void* s, int32_t hh, int32_t off, uint16_t whence) {
  TestIoTable* t = Self(s);
  Handle* h = t->Get(hh);
  int32_t r = -1;
  if (h && !h->closed) {
    if (h->memory) {
      // Worked out in 64 bits so that a negative target is seen as negative: position 10 with
      // offset -20 gives -10 and is refused.
      int64_t base = whence == 0 ? 0 : whence == 2 ? static_cast<int64_t>(h->data.size()) : h->pos;
      int64_t p = base + off;
      // Memory seeks stay within 0 and the size, and a refused seek leaves the position alone.
      // SRead relies on the position never passing the end.
      if (p >= 0 && p <= static_cast<int64_t>(h->data.size())) {
        h->pos = static_cast<uint32_t>(p);
        r = static_cast<int32_t>(p);
      }
    } else {
      off_t p = lseek(h->fd, off, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
      r = p < 0 ? -1 : static_cast<int32_t>(p);
    }
  }
  t->Record("seek h=" + std::to_string(hh) + " off=" + std::to_string(off) + " whence=" + std::to_string(whence) +
            " -> " + std::to_string(r));
  return r;
}

int32_t TestIoTable::SRead(void* s, int32_t hh, void* buf, uint32_t n) {
  TestIoTable* t = Self(s);
  Handle* h = t->Get(hh);
  int32_t r = -1;
  if (h && !h->closed) {
    if (h->memory) {
      uint32_t left = static_cast<uint32_t>(h->data.size()) - h->pos;
      // With 10 bytes stored, position 8 and n = 5, only the last 2 are copied.
      uint32_t c = n < left ? n : left;
      memcpy(buf, h->data.data() + h->pos, c);
      h->pos += c;
      r = static_cast<int32_t>(c);
    } else {
      ssize_t g = read(h->fd, buf, n);
      r = g < 0 ? -1 : static_cast<int32_t>(g);
    }
    // A short read does not set eof; only a read that returns 0 does, and SEndCard depends on
    // this.
    if (r == 0) h->eof = true;
  }
  t->Record("read h=" + std::to_string(hh) + " n=" + std::to_string(n) + " -> " + std::to_string(r));
  return r;
}

int32_t TestIoTable::SWrite(void* s, int32_t hh, const void* buf, uint32_t n) {
  TestIoTable* t = Self(s);
  Handle* h = t->Get(hh);
  int32_t r = -1;
  if (h && !h->closed) {
    if (h->memory) {
      // Grows only when the write passes the end: size 10, position 8 and n = 5 give 13. Otherwise
      // bytes are overwritten in place.
      if (h->pos + n > h->data.size()) h->data.resize(h->pos + n);
      memcpy(h->data.data() + h->pos, buf, n);
      h->pos += n;
      r = static_cast<int32_t>(n);
    } else {
      const char* p = static_cast<const char*>(buf);
      uint32_t done = 0;
      // write may accept only part of the data, so the rest is retried. If it stops early the
      // result is -1, though some bytes may already be in the file.
      while (done < n) {
        ssize_t w = write(h->fd, p + done, n - done);
        if (w <= 0) break;
        done += static_cast<uint32_t>(w);
      }
      r = done == n ? static_cast<int32_t>(n) : -1;
    }
  }
  t->Record("write h=" + std::to_string(hh) + " n=" + std::to_string(n) + " -> " + std::to_string(r));
  return r;
}

int32_t TestIoTable::SClose(void* s, int32_t hh, int32_t keep) {
  TestIoTable* t = Self(s);
  Handle* h = t->Get(hh);
  int32_t r = -1;
  if (h && !h->closed) {
    // A second close of the same handle therefore returns -1.
    h->closed = true;
    r = 0;
    if (h->fd >= 0 && !keep) {
      r = close(h->fd);
      h->fd = -1;
    }
  }
  t->Record("close h=" + std::to_string(hh) + " keep=" + std::to_string(keep) + " -> " + std::to_string(r));
  return r;
}

int32_t TestIoTable::SEndCard(void* s, int32_t hh, uint32_t bytes, int32_t burst, uint16_t status) {
  TestIoTable* t = Self(s);
  Handle* h = t->Get(hh);
  int32_t r = -1;
  // Answers 1 for an input that has been read to its end, 0 for other known handles and -1 for an
  // unknown one. A closed handle is still answered.
  if (h) r = h->input ? (h->eof ? 1 : 0) : 0;
  t->endCards.push_back({hh, bytes, burst, status, h && h->input});
  t->Record("endcard h=" + std::to_string(hh) + " bytes=" + std::to_string(bytes) + " burst=" + std::to_string(burst) +
            " status=" + std::to_string(status) + " -> " + std::to_string(r));
  return r;
}

int32_t TestIoTable::SEndBurst(void* s, uint16_t status, int16_t restart) {
  TestIoTable* t = Self(s);
  int32_t r = IsSuccessCode(status) ? 0 : status;
  // The size is taken before this call is added, so endBurstAnswerFrom counts from zero: 1 leaves
  // the first call alone and overrides from the second. A negative answer turns this off.
  if (t->endBurstAnswer >= 0 && static_cast<int>(t->endBursts.size()) >= t->endBurstAnswerFrom) r = t->endBurstAnswer;
  t->endBursts.push_back({status, restart});
  t->Record("endburst status=" + std::to_string(status) + " restart=" + std::to_string(restart) + " -> " +
            std::to_string(r));
  return r;
}

int32_t TestIoTable::SEnter(void* s) {
  TestIoTable* t = Self(s);
  if (tHeld) {
    ++t->lockViolations;  // a nested enter would deadlock a non-recursive mutex
    return 1;
  }
  gIoLock.lock();
  tHeld = true;
  ++t->lockEnters;
  return 0;
}

int32_t TestIoTable::SLeave(void* s) {
  TestIoTable* t = Self(s);
  if (!tHeld) {
    ++t->lockViolations;
    return 1;
  }
  // The flag and counter change before the unlock, so lockLeaves is updated while the mutex still
  // guards it.
  tHeld = false;
  ++t->lockLeaves;
  gIoLock.unlock();
  return 0;
}

}  // namespace lvx::testing
