#include "platform/engine/parser_info.h"

#include <cstring>

namespace lvx::engine {

ParserInfoBlock::ParserInfoBlock(std::string data, const std::string& schema, void* instance, EngineLog& log)
    : data_(std::move(data)), schema_(schema.size() + 1 + LVX_SCHEMA_LOCATION_SPARE, '\0'), log_(log) {
  memcpy(schema_.data(), schema.data(), schema.size());
  pi_.instance = instance;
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

uint32_t ParserInfoBlock::Begin(void* ctx, uint16_t type, int32_t start, int32_t present) {
  ParserInfoBlock* b = From(ctx);
  ++b->objects_;
  uint32_t id = ++b->nextId_ & 0x00FFFFFFu;  // level 0 in bits 24..31
  if (b->log_.on()) b->log_.Line("parser beginObject type=%u start=%d present=%d -> %u", type, start, present, id);
  return id;
}

void* ParserInfoBlock::Content(void* ctx, const uint8_t* data, int32_t, uint32_t len, int32_t, int32_t) {
  ParserInfoBlock* b = From(ctx);
  ++b->contents_;
  b->content_.emplace_back(data ? reinterpret_cast<const char*>(data) : "", data ? len : 0);
  if (b->log_.on()) b->log_.Line("parser setContent length=%u", len);
  return &b->content_.back();
}

int32_t ParserInfoBlock::End(void* ctx, uint32_t id, int32_t len, int32_t one) {
  ParserInfoBlock* b = From(ctx);
  if (b->log_.on()) b->log_.Line("parser endObject id=%u length=%d flag=%d", id, len, one);
  return 0;
}

// The engine keeps no type tree of output cards, so an output traversal has no events to report.
int ParserInfoBlock::TraverseOutput(tagExternalDataServiceHandler*) { return 0; }

int32_t ParserInfoBlock::NamespaceList(void*, void*, char* buffer, int32_t size) {
  if (buffer && size > 0) buffer[0] = '\0';
  return 0;
}

uint32_t ParserInfoBlock::Read(void* ctx, uint8_t* dst, uint32_t n) {
  ParserInfoBlock* b = From(ctx);
  uint32_t left = static_cast<uint32_t>(b->data_.size()) - b->pos_;
  uint32_t c = n < left ? n : left;
  memcpy(dst, b->data_.data() + b->pos_, c);
  b->pos_ += c;
  return c;
}

int32_t ParserInfoBlock::Seek(void* ctx, int32_t off, int whence) {
  ParserInfoBlock* b = From(ctx);
  int64_t base = whence == 2 ? static_cast<int64_t>(b->data_.size()) : whence == 1 ? b->pos_ : 0;
  int64_t p = base + off;
  if (p < 0) p = 0;
  if (p > static_cast<int64_t>(b->data_.size())) p = static_cast<int64_t>(b->data_.size());
  b->pos_ = static_cast<uint32_t>(p);
  return static_cast<int32_t>(p);
}

int32_t ParserInfoBlock::Tell(void* ctx) { return static_cast<int32_t>(From(ctx)->pos_); }

}  // namespace lvx::engine
