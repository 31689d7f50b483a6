// The engine's output road of an XML output card: the card's objects, walked depth first, each
// group through the parser's group start and group end, each item through its item call, with
// the markup buffers and length cells of the parser-info block. The parser may move the card's
// output position back (to write over the ">" of a start tag); what it leaves is the card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lvx/data_service_handler.h"
#include "lvx/exit_param.h"
#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"
#include "platform/engine/type_tree.h"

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

// One call a parser made on an input card's objects, in the order it came.
struct XmlParsedEvent {
  enum Kind : char { kBegin = 'b', kContent = 'c', kEnd = 'e' };
  Kind kind = kBegin;
  uint16_t type = 0;    // begin
  int32_t start = -1;   // begin: the object's offset in the card, -1 none
  int32_t present = 1;  // begin
  uint32_t id = 0;      // begin: the id handed out; end: the id given back
  int32_t length = 0;   // end
  std::string data;     // content: the value the parser resolved
};

// The objects of a parsed input card as the engine keeps them, ready to be written to an output
// card of the same tree: a type with members is a group, any other an item. An item's value is
// the content the parser handed over for it, else the card's bytes at its offset with the
// references of XML text resolved. Content handed over while a group is open is the value of
// that group's simple-content member. References are written in the encoding the card's bytes
// are in (its byte-order mark, else its XML declaration, else UTF-8). false with a reason when
// the calls do not nest.
bool XmlObjectsFromParse(const std::vector<XmlParsedEvent>& events, const TypeTree& tree, const std::string& card,
                         std::vector<XmlOutputObject>& objects, std::string& error);

// Raw XML text of a card in an encoding whose first 128 code points are single ASCII bytes, with
// its references resolved: the five predefined entities, character references (written in the
// encoding, through iconv) and CDATA sections. Text in other encodings (UTF-16, UTF-32, EBCDIC)
// is returned as it stands.
std::string ResolveXmlText(const std::string& raw, const std::string& encoding);

// The engine's output traversal of a card's objects for a data service: the start of the
// document, then for each object (depth first) the start of an element (of the prolog for an XML
// declaration), an item's value as character data, its members, and the end; then the end of the
// document. Before each event the instance record's output item kind and level are the object's.
// Prefixes come from the card's namespace list ("URI [PREFIX] ..."). Stops at the first negative
// answer and returns -1; else 0.
int TraverseXmlOutput(InstanceSet* instance, const TypeTree& tree, uint16_t rootType,
                      const std::vector<XmlOutputObject>& objects, const std::string& namespaceList,
                      tagExternalDataServiceHandler* block);

// Reads objects from a text form against a type lookup: "name{ ... }" a group, "name=value" an
// item (%HH gives any byte of the value; values end at a blank or brace). Types are named by
// their type names. false with a reason.
bool ParseXmlOutputObjects(const std::string& text, const std::function<int(const std::string&)>& typeOf,
                           std::vector<XmlOutputObject>& objects, std::string& error);

}  // namespace lvx::engine
