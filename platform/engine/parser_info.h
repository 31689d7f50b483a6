// The parser-info block the engine hands to an external parser (exit code 8) for one card: the
// card's data behind the validation read/seek/tell callbacks, its schema location (with room to
// resolve aliases in place), and object/content callbacks that record what the parser reports.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lvx/ext_parser_info.h"
#include "platform/engine/engine_log.h"
#include "platform/engine/xml_instance.h"
#include "platform/engine/xml_output.h"

namespace lvx::engine {

class ParserInfoBlock {
 public:
  // data: the card's bytes of this burst; schema: its schema location; instance: the run's
  // instance record (the same for every card of the run); records: where every object, content
  // and end call is listed, one line each (the run's object listing).
  ParserInfoBlock(std::string data, const std::string& schema, XmlInstance& instance, EngineLog& log,
                  std::vector<std::string>& records);
  ParserInfoBlock(const ParserInfoBlock&) = delete;
  ParserInfoBlock& operator=(const ParserInfoBlock&) = delete;

  tagExtParserInfo* info() { return &pi_; }
  // Also keeps every begin, content and end call in events (until the block goes).
  void RecordEvents(std::vector<XmlParsedEvent>* events) { events_ = events; }
  // The objects of the output card, which the output traversal walks (none: an empty card).
  void SetOutputObjects(const std::vector<XmlOutputObject>* objects) { outputObjects_ = objects; }
  size_t objects() const { return objects_; }
  size_t contents() const { return contents_; }

 private:
  static ParserInfoBlock* From(void* context);
  static uint32_t Begin(void* ctx, uint16_t type, int32_t start, int32_t present);
  static void* Content(void* ctx, const uint8_t* data, int32_t, uint32_t len, int32_t, int32_t);
  static int32_t End(void* ctx, uint32_t id, int32_t len, int32_t one);
  static int TraverseOutput(tagExternalDataServiceHandler* block);
  static int32_t NamespaceList(void* ctx, void* card, char* buffer, int32_t size);
  static uint32_t Read(void* ctx, uint8_t* dst, uint32_t n);
  static int32_t Seek(void* ctx, int32_t off, int whence);
  static int32_t Tell(void* ctx);

  tagExtParserInfo pi_{};
  std::string data_;
  std::vector<char> schema_;  // text plus spare bytes
  uint32_t pos_ = 0;
  uint32_t nextId_ = 0;
  size_t objects_ = 0, contents_ = 0;
  std::deque<std::vector<uint8_t>> content_;  // content records handed back (stable addresses)
  XmlInstance& instance_;
  EngineLog& log_;
  std::vector<std::string>& records_;
  std::vector<XmlParsedEvent>* events_ = nullptr;
  const std::vector<XmlOutputObject>* outputObjects_ = nullptr;
  void Record(const std::string& line);
};

}  // namespace lvx::engine
