// The engine's output road of an XML output card: the card's objects, walked depth first, each
// group through the parser's group start and group end, each item through its item call, with
// the markup buffers and length cells of the parser-info block. The parser may move the card's
// output position back (to write over the ">" of a start tag); what it leaves is the card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lvx/exit_param.h"
#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"

namespace lvx::engine {

struct XmlOutputObject {
  uint16_t type = 0;
  bool group = false;
  std::string value;  // an item's bytes in the card's encoding
  std::vector<XmlOutputObject> members;
};

// Parser rows of the output road.
enum XmlOutputRow : uint16_t { XML_ROW_ITEM_DATA = 2, XML_ROW_GROUP_START = 3, XML_ROW_GROUP_END = 4 };

class XmlOutputWriter {
 public:
  // call: hands the block to the parser procedure of a row (the parser exit, code 8).
  using ParserCall = std::function<void(uint16_t row, tagExitParamStruct* block)>;
  XmlOutputWriter(InstanceSet* instance, tagExtParserInfo* info, ParserCall call);

  // Appends the markup and values of the objects to out.
  void Write(const XmlOutputObject& object, std::string& out);
  // Number of parser calls made.
  size_t calls() const { return calls_; }

 private:
  void Call(uint16_t row, std::string& out);
  void Append(std::string& out, const char* bytes, int32_t length);

  InstanceSet* instance_;
  tagExtParserInfo* info_;
  ParserCall call_;
  std::vector<char> start_, end_;
  std::vector<uint8_t> data_;
  int32_t startLength_ = 0, endLength_ = 0;
  uint32_t itemLength_ = 0, dataLength_ = 0;
  size_t calls_ = 0;
};

// Reads objects from a text form against a type lookup: "name{ ... }" a group, "name=value" an
// item (%HH gives any byte of the value; values end at a blank or brace). Types are named by
// their type names. false with a reason.
bool ParseXmlOutputObjects(const std::string& text, const std::function<int(const std::string&)>& typeOf,
                           std::vector<XmlOutputObject>& objects, std::string& error);

}  // namespace lvx::engine
