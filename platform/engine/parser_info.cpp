/*
 * Feeds one card's bytes to an external parser and keeps what the parser reports back. The
 * constructor puts static callbacks into pi_ and its own address into the context, from which From
 * recovers the block. Read, Seek and Tell share pos_ over data_; Begin, Content and End append
 * lines to records_ and, once RecordEvents has given a list, structured events too. TraverseOutput
 * goes the other way and walks the output objects to write a card. pi_ points into this block, so
 * the block must outlive its use.
 */
#include "platform/engine/parser_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lvx/engine_state_records.h"

namespace lvx::engine {

ParserInfoBlock::ParserInfoBlock(std::string data, const std::string& schema, XmlInstance& instance, EngineLog& log,
                                 std::vector<std::string>& records)
    : data_(std::move(data)),
      schema_(schema.size() + 1 + LVX_SCHEMA_LOCATION_SPARE, '\0'),
      instance_(instance),
      log_(log),
      records_(records) {
  // Only the text is copied; the zero fill of schema_ supplies the terminator and leaves the spare
  // bytes zero.
  memcpy(schema_.data(), schema.data(), schema.size());
  pi_.instance = instance.get();
  pi_.context[0] = reinterpret_cast<uintptr_t>(this);  // our context: the block itself
  pi_.baseOffset = 0;
  pi_.validation.beginObjectFn = &Begin;
  pi_.validation.setContentFn = &Content;
  pi_.validation.endObjectFn = &End;
  pi_.validation.traverseOutputFn = &TraverseOutput;
  pi_.validation.namespaceListFn = &NamespaceList;
  pi_.validation.readFn = &Read;
  pi_.validation.seekFn = &Seek;
  pi_.validation.tellFn = &Tell;
  pi_.schemaLocation = schema_.data();
  pi_.applySchemaSetting = 1;
}

ParserInfoBlock* ParserInfoBlock::From(void* context) {
  return reinterpret_cast<ParserInfoBlock*>(static_cast<uintptr_t*>(context)[0]);
}

void ParserInfoBlock::Record(const std::string& line) {
  if (log_.on()) log_.Line("parser %s", line.c_str());
  records_.push_back(line);
}

uint32_t ParserInfoBlock::Begin(void* ctx, uint16_t type, int32_t start, int32_t present) {
  ParserInfoBlock* b = From(ctx);
  ++b->objects_;
  // Ids count from 1, and the mask keeps the top byte at zero, so the id after 0x00FFFFFF is 0.
  uint32_t id = ++b->nextId_ & 0x00FFFFFFu;  // level 0 in bits 24..31
  b->Record("begin type=" + std::to_string(type) + " name=" + b->instance_.TypeName(type) +
            " start=" + std::to_string(start) + " present=" + std::to_string(present) + " id=" + std::to_string(id));
  if (b->events_) {
    XmlParsedEvent e;
    e.kind = XmlParsedEvent::kBegin;
    e.type = type;
    e.start = start;
    e.present = present;
    e.id = id;
    b->events_->push_back(std::move(e));
  }
  return id;
}

void* ParserInfoBlock::Content(void* ctx, const uint8_t* data, int32_t, uint32_t len, int32_t, int32_t) {
  ParserInfoBlock* b = From(ctx);
  ++b->contents_;
  // A null pointer counts as empty content whatever length came with it, so nothing below copies
  // from null.
  if (!data) len = 0;
  // The engine's content record: a length word at +4, a flag byte at +8, the bytes from +12.
  std::vector<uint8_t> record(sizeof(EngineContentRecord) + len, 0);
  auto* r = reinterpret_cast<EngineContentRecord*>(record.data());
  r->length = len;
  if (len) memcpy(record.data() + sizeof(EngineContentRecord), data, len);
  // Moving the vector keeps its buffer, and push_back on a deque does not relocate elements, so
  // record pointers returned earlier stay good until the block is destroyed.
  b->content_.push_back(std::move(record));
  if (b->events_) {
    XmlParsedEvent e;
    e.kind = XmlParsedEvent::kContent;
    if (len) e.data.assign(reinterpret_cast<const char*>(data), len);
    b->events_->push_back(std::move(e));
  }
  b->Record("content length=" + std::to_string(len) + " data=" +
            LogText(std::string(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")), len).c_str(), 200));
  return b->content_.back().data();
}

int32_t ParserInfoBlock::End(void* ctx, uint32_t id, int32_t len, int32_t one) {
  ParserInfoBlock* b = From(ctx);
  b->Record("end id=" + std::to_string(id) + " length=" + std::to_string(len) + " flag=" + std::to_string(one));
  if (b->events_) {
    XmlParsedEvent e;
    e.kind = XmlParsedEvent::kEnd;
    e.id = id;
    e.length = len;
    b->events_->push_back(std::move(e));
  }
  return 0;
}

// The block of the card's exit call leads back to this block; the walk is the one the output
// road writes the card from.
int ParserInfoBlock::TraverseOutput(tagExternalDataServiceHandler* block) {
  if (!block || !block->exitParams || !block->exitParams->pParserInfo) return -1;
  ParserInfoBlock* b = From(&static_cast<tagExtParserInfo*>(block->exitParams->pParserInfo)->context);
  InstanceSet* in = b->instance_.get();
  const TypeTree* tree = b->instance_.Tree();
  if (!tree || !in->currentCardRecord) return -1;
  // With no output objects set, the walk gets this empty list in place of a null pointer.
  static const std::vector<XmlOutputObject> kNone;
  const int rc = TraverseXmlOutput(in, *tree, in->currentCardRecord->rootType, b->outputObjects_ ? *b->outputObjects_ : kNone,
                                   b->instance_.NamespaceList(in->currentCardRecord), block);
  if (b->log_.on()) b->log_.Line("parser traversal card=%u -> %d", in->currentCardNumber, rc);
  return rc;
}

int32_t ParserInfoBlock::NamespaceList(void* ctx, void* card, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  const std::string list = From(ctx)->instance_.NamespaceList(static_cast<const EngineCardRecord*>(card));
  // One byte is kept for the terminator: with size 8, a 20-byte list is cut to 7 bytes and a NUL.
  const size_t n = std::min(list.size(), static_cast<size_t>(size - 1));
  memcpy(buffer, list.data(), n);
  buffer[n] = '\0';
  return 0;
}

uint32_t ParserInfoBlock::Read(void* ctx, uint8_t* dst, uint32_t n) {
  ParserInfoBlock* b = From(ctx);
  // Cannot wrap below zero, because Read and Seek both keep pos_ within the data. With 10 bytes
  // and pos_ at 8, a request for 4 returns 2, and the next one returns 0.
  uint32_t left = static_cast<uint32_t>(b->data_.size()) - b->pos_;
  uint32_t c = n < left ? n : left;
  memcpy(dst, b->data_.data() + b->pos_, c);
  b->pos_ += c;
  return c;
}

int32_t ParserInfoBlock::Seek(void* ctx, int32_t off, int whence) {
  ParserInfoBlock* b = From(ctx);
  // A whence of 2 counts from the end, 1 from the current position, anything else from the start.
  // The sum is done in 64 bits and then clamped: in 10 bytes, offset -3 from the end gives 7, and
  // offset 5 from the end gives 10.
  int64_t base = whence == 2 ? static_cast<int64_t>(b->data_.size()) : whence == 1 ? b->pos_ : 0;
  int64_t p = base + off;
  if (p < 0) p = 0;
  if (p > static_cast<int64_t>(b->data_.size())) p = static_cast<int64_t>(b->data_.size());
  b->pos_ = static_cast<uint32_t>(p);
  return static_cast<int32_t>(p);
}

int32_t ParserInfoBlock::Tell(void* ctx) { return static_cast<int32_t>(From(ctx)->pos_); }

}  // namespace lvx::engine
