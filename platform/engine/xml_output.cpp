#include "platform/engine/xml_output.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace lvx::engine {

namespace {
// Start or end markup of one object: a full namespace list (16390 bytes) declared in a 4-byte
// encoding with its markup stays well inside.
constexpr size_t kMarkupRoom = 512 * 1024;
}

XmlOutputWriter::XmlOutputWriter(InstanceSet* instance, tagExtParserInfo* info, ParserCall call)
    : instance_(instance), info_(info), call_(std::move(call)), start_(kMarkupRoom), end_(kMarkupRoom) {}

void XmlOutputWriter::Call(uint16_t row, std::string& out) {
  tagExitParamStruct b;
  memset(&b, 0, sizeof b);
  b.dwSize = LVX_EXIT_PARAM_SIZE;
  uint16_t r = row;
  b.pContext = &r;
  b.pParserInfo = info_;
  const uint32_t position = static_cast<uint32_t>(out.size());
  instance_->outputPosition = position;
  instance_->outputPositionCopy1 = position;
  instance_->outputPositionCopy2 = position;
  ++calls_;
  call_(row, &b);
  free(b.pOutData);
  // The parser moved the position back: what lies beyond it is written over.
  if (instance_->outputPosition < out.size()) out.resize(instance_->outputPosition);
}

void XmlOutputWriter::Append(std::string& out, const char* bytes, int32_t length) {
  if (length > 0) out.append(bytes, std::min<size_t>(static_cast<size_t>(length), kMarkupRoom));
}

void XmlOutputWriter::Write(const XmlOutputObject& o, std::string& out) {
  info_->itemType = o.type;
  info_->startBuffer = start_.data();
  info_->endBuffer = end_.data();
  info_->startLength = &startLength_;
  info_->endLength = &endLength_;
  startLength_ = endLength_ = 0;
  if (o.group) {
    info_->itemData = nullptr;
    info_->dataBuffer = nullptr;
    info_->itemDataLength = nullptr;
    info_->dataLength = nullptr;
    Call(XML_ROW_GROUP_START, out);
    Append(out, start_.data(), startLength_);
    for (const XmlOutputObject& m : o.members) Write(m, out);
    info_->itemType = o.type;
    info_->endBuffer = end_.data();
    info_->endLength = &endLength_;
    endLength_ = 0;
    Call(XML_ROW_GROUP_END, out);
    Append(out, end_.data(), endLength_);
    return;
  }
  // Escaping can make a value six times longer (a "&quot;" per quote).
  data_.assign(o.value.size() * 8 + 16, 0);
  itemLength_ = static_cast<uint32_t>(o.value.size());
  dataLength_ = 0;
  info_->itemData = reinterpret_cast<uint8_t*>(const_cast<char*>(o.value.data()));
  info_->itemDataLength = &itemLength_;
  info_->dataBuffer = data_.data();
  info_->dataLength = &dataLength_;
  Call(XML_ROW_ITEM_DATA, out);
  Append(out, start_.data(), startLength_);
  if (dataLength_)
    out.append(reinterpret_cast<const char*>(data_.data()), std::min<size_t>(dataLength_, data_.size()));
  else
    out += o.value;
  Append(out, end_.data(), endLength_);
}

namespace {

struct Reader {
  const std::string& text;
  const std::function<int(const std::string&)>& typeOf;
  std::string& error;
  size_t at = 0;

  void Blanks() {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  }
  bool List(std::vector<XmlOutputObject>& out, bool nested) {
    for (;;) {
      Blanks();
      if (at >= text.size()) {
        if (nested) return Fail("a group is not closed");
        return true;
      }
      if (text[at] == '}') {
        if (!nested) return Fail("'}' without a group");
        ++at;
        return true;
      }
      size_t b = at;
      while (at < text.size() && text[at] != '{' && text[at] != '=' && text[at] != '}' &&
             !isspace(static_cast<unsigned char>(text[at])))
        ++at;
      const std::string name = text.substr(b, at - b);
      const int type = typeOf(name);
      if (name.empty() || type < 0) return Fail("no type named '" + name + "'");
      XmlOutputObject o;
      o.type = static_cast<uint16_t>(type);
      if (at < text.size() && text[at] == '{') {
        ++at;
        o.group = true;
        if (!List(o.members, true)) return false;
      } else if (at < text.size() && text[at] == '=') {
        ++at;
        while (at < text.size() && text[at] != '{' && text[at] != '}' && !isspace(static_cast<unsigned char>(text[at]))) {
          if (text[at] == '%' && at + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[at + 1])) &&
              isxdigit(static_cast<unsigned char>(text[at + 2]))) {
            o.value += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 3;
          } else {
            o.value += text[at++];
          }
        }
      } else {
        return Fail("'" + name + "' is neither a group nor an item");
      }
      out.push_back(std::move(o));
    }
  }
  bool Fail(const std::string& why) {
    error = why + " (at byte " + std::to_string(at) + ")";
    return false;
  }
};

}  // namespace

bool ParseXmlOutputObjects(const std::string& text, const std::function<int(const std::string&)>& typeOf,
                           std::vector<XmlOutputObject>& objects, std::string& error) {
  Reader r{text, typeOf, error};
  return r.List(objects, false);
}

}  // namespace lvx::engine
