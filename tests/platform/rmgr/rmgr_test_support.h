// Shared helpers of the rmgr tests: temporary directories and watch map objects.
#ifndef LVX_TESTS_RMGR_TEST_SUPPORT_H
#define LVX_TESTS_RMGR_TEST_SUPPORT_H

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lvx/cardinfo.h"
#include "platform/qpi/qpi.h"

namespace rmgrtest {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X characters in place, hence
// the writable, zero-terminated buffer. Returns an empty string on failure, which callers have to
// check.
inline std::string makeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rmgr_test_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

struct TempDir {
  std::string path = makeTempDir();
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure without throwing, as an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path, ec);
  }
};

inline CARDINFO makeCard(uint16_t no, uint16_t type, bool input, bool fromWatch, const std::string& text) {
  CARDINFO c;
  std::memset(&c, 0, sizeof c);
  c.wCardNo = no;
  c.wCardType = type;
  c.bCardFlags = input ? LVX_CARD_INPUT : 0;
  c.dwTextFromWatch = fromWatch ? 1 : 0;
  // Copies at most one byte less than the field holds; the memset above supplies the terminator.
  // Longer text is cut.
  std::strncpy(c.szCardText, text.c_str(), sizeof c.szCardText - 1);
  return c;
}

// A watch's map object as the launcher builds it (qpiMapCreateAllObjects over its cards).
inline QPIOBJECT makeWatchObject(const std::vector<CARDINFO>& cards) {
  // The caller owns the result and must destroy it.
  QPIOBJECT map = nullptr;
  if (qpiMapCreateAllObjects(&map, "/nonexistent/test.qmc", nullptr, cards.data(),
                             static_cast<uint32_t>(cards.size()), nullptr, nullptr) != QPI_OK)
    return nullptr;
  return map;
}

inline void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the content is written out
  // before the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace rmgrtest

#endif
