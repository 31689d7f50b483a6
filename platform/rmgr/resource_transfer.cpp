/*
 * Moves the whole content of one file into or out of an adapter's stream in a single call. The
 * path is the card text of the card behind the adapter object, stripped of surrounding blanks, and
 * the direction picks the input or the output stream. Failures go through one helper that records
 * the text for the calling thread and returns -1, so the keep byte changes only on success.
 */
#include "platform/rmgr/resource_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lvx/cardinfo.h"
#include "platform/qpi/qpi.h"
#include "platform/rmgr/rm_registry.h"

namespace rmgr {

namespace {

constexpr uint8_t kKeepCleanup = 3;
constexpr uint8_t kKeepAllDelivered = 2;

int32_t fail(const std::string& text) {
  setLastError(text);
  return -1;
}

}  // namespace

int32_t transferResource(void* adapter, uint8_t* keep, bool get) {
  const char* op = get ? "RMGetResource" : "RMPutResource";
  if (!adapter || !keep) return fail(std::string(op) + ": no adapter object or keep byte");
  if (*keep == kKeepCleanup) {
    *keep = 0;  // every transfer completes at once; nothing is held open
    return 0;
  }
  QPIOBJECT card = nullptr;
  const void* raw = nullptr;
  uint32_t index = 0;
  if (qpiAdapterGetCardObject(adapter, &card) != QPI_OK || qpiCardGetCardInfo(card, &raw, &index) != QPI_OK || !raw)
    return fail(std::string(op) + ": not an adapter object of a card");
  const CARDINFO* ci = static_cast<const CARDINFO*>(raw);
  std::string path(ci->szCardText, strnlen(ci->szCardText, sizeof ci->szCardText));
  size_t b = path.find_first_not_of(" \t");
  size_t e = path.find_last_not_of(" \t");
  // A text of blanks alone gives npos and so an empty path, refused below. Both ends are
  // inclusive: "  a.txt " has b = 2 and e = 6, which keeps 5 characters.
  path = b == std::string::npos ? std::string() : path.substr(b, e - b + 1);
  if (path.empty()) return fail(std::string(op) + ": the adapter command names no file");

  QPIOBJECT stream = nullptr;
  if (qpiPropertyGetObject(adapter, get ? QPI_PROP_INPUT_STREAM : QPI_PROP_OUTPUT_STREAM, 0, &stream) != QPI_OK ||
      !stream)
    return fail(std::string(op) + ": the adapter has no stream");

  if (get) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(op) + ": cannot open " + path + ": " + std::strerror(errno));
    qpiStreamSetSize(stream, 0);
    qpiStreamSeek(stream, 0, 0);
    std::vector<char> buf(65536);
    int64_t total = 0;
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno before the message is built.
        int err = errno;
        close(fd);
        return fail(std::string(op) + ": cannot read " + path + ": " + std::strerror(err));
      }
      if (n == 0) break;
      if (qpiStreamWrite(stream, buf.data(), static_cast<uint32_t>(n)) != QPI_OK) {
        close(fd);
        return fail(std::string(op) + ": out of memory");
      }
      total += n;
      // The count is returned as int32_t, so INT32_MAX bytes still pass and one more fails; the
      // 64-bit total cannot wrap before this test.
      if (total > INT32_MAX) {
        close(fd);
        return fail(std::string(op) + ": " + path + " is too large");
      }
    }
    close(fd);
    // Rewound so that the adapter reads from the first byte, not from the end of what was just
    // written.
    qpiStreamSeek(stream, 0, 0);
    *keep = kKeepAllDelivered;
    return static_cast<int32_t>(total);
  }

  // The result is the stream's size, so in append mode it counts the bytes added, not the file's
  // new length.
  uint32_t size = 0;
  qpiStreamGetSize(stream, &size);
  if (qpiStreamToFile(stream, path.c_str(), (ci->bCardFlags & LVX_CARD_APPEND) ? 1 : 0) != QPI_OK)
    return fail(std::string(op) + ": cannot write " + path);
  *keep = 0;
  return static_cast<int32_t>(size);
}

}  // namespace rmgr
