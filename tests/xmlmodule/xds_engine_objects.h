// The engine's side of a data-service input traversal, played by a test: the card's type tree and
// begin/end-object callbacks that record each object the module opens and closes, one line each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lvx::testing {

// Root holds a, then a group of b and c, then elements whose names are not ASCII: café, 日本,
// U+10000 followed by x, and a in the namespace urn:é.
inline const char* const kXdsTree =
    "type element Root xml=root members=Seq\n"
    "type sequence Seq members=A,G,Cafe,Kanji,Wide,Accented\n"
    "type element A xml=a\n"
    "type sequence G members=B,C\n"
    "type element B xml=b\n"
    "type element C xml=c\n"
    "type element Cafe xml=caf\xC3\xA9\n"
    "type element Kanji xml=\xE6\x97\xA5\xE6\x9C\xAC\n"
    "type element Wide xml=\xF0\x90\x80\x80x\n"
    "type element Accented xml=a ns=urn:\xC3\xA9\n"
    "root Root\n";

// What the object callbacks were given; reached through slot 1 of the engine's context.
struct XdsObjects {
  std::vector<std::string> lines;
  uint32_t next = 0;
  std::vector<std::string>* names = nullptr;

  static XdsObjects* From(void* context) {
    return reinterpret_cast<XdsObjects*>(static_cast<uintptr_t*>(context)[1]);
  }

  static uint32_t Begin(void* context, uint16_t type, int32_t start, int32_t present) {
    XdsObjects* o = From(context);
    const uint32_t id = ++o->next;
    o->lines.push_back("begin " + (*o->names)[type] + "@" + std::to_string(start) + " id=" + std::to_string(id) +
                       (present == 1 ? "" : " absent"));
    return id;
  }

  static int32_t End(void* context, uint32_t id, int32_t length, int32_t) {
    From(context)->lines.push_back("end id=" + std::to_string(id) + " length=" + std::to_string(length));
    return 0;
  }
};

}  // namespace lvx::testing
