// One XML input card as the engine hands it to the module: a type tree, the card's bytes behind
// the engine's read/seek/tell callbacks (delivered in chunks of a chosen size, from a position),
// and begin-object, content and end-object callbacks that record what they are given.
#pragma once

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/xmlmodule/xml_card_fixture.h"

namespace lvx::testing {

class CardHarness {
 public:
  struct Object {
    uint16_t type;
    int32_t start;
    int32_t present;
    uint32_t id;
    int32_t length = INT_MIN;  // INT_MIN until its end call
  };

  explicit CardHarness(const std::string& treeText, int inputs = 1)
      : fx_(XmlCardFixture::Tree(treeText), inputs, 0), tree_(XmlCardFixture::Tree(treeText)) {}
  explicit CardHarness(const lvx::engine::TypeTree& tree, int inputs = 1) : fx_(tree, inputs, 0), tree_(tree) {}

  // Makes slot current with data; the bytes before base are the engine's (another card's).
  tagExitParamStruct* Card(const std::string& data, uint16_t slot = 0, uint32_t base = 0) {
    tagExitParamStruct* exit = fx_.Select(slot, data);
    data_ = data;
    pos_ = 0;
    base_ = base;
    objects.clear();
    contents.clear();
    objectCount = 0;
    tagExtParserInfo* pi = fx_.info();
    pi->context[1] = reinterpret_cast<uintptr_t>(this);
    pi->baseOffset = base;
    pi->validation.readFn = &Read;
    pi->validation.seekFn = &Seek;
    pi->validation.tellFn = &Tell;
    pi->validation.beginObjectFn = &Begin;
    pi->validation.endObjectFn = &End;
    pi->validation.setContentFn = &Content;
    pi->schemaLocation = schema_.data();
    pi->applySchemaSetting = 1;
    SetSchema("");
    return exit;
  }

  // The parser info's location text ("namespace path" or a path).
  void SetSchema(const std::string& text) {
    schema_.assign(text.begin(), text.end());
    schema_.resize(text.size() + 260, '\0');
    fx_.info()->schemaLocation = schema_.data();
  }
  CARDINFO& CardInfo(uint16_t slot = 0) { return fx_.instance()->cardInfos[slot]; }
  InstanceSet* instance() { return fx_.instance(); }
  tagExtParserInfo* info() { return fx_.info(); }
  tagExitParamStruct* exit() { return fx_.exit(); }
  // Name of a type index in the tree.
  std::string Name(uint16_t type) const { return type < tree_.types.size() ? tree_.types[type].name : "?"; }

  // What the engine saw, in call order; content texts as given.
  std::vector<Object> objects;
  std::vector<std::string> contents;
  uint32_t chunk = 0;                  // bytes per read call (0: as asked)
  // false: the engine side only counts objects and hands out one reused content record, so that
  // what a long parse grows is the module's memory, not these lists.
  bool keep = true;
  uint32_t objectCount = 0;            // begin calls since Card()
  std::function<void()> onRead;        // runs before every read (may throw)

  // "name@start+length" for every closed object, in begin order.
  std::string Listing() const {
    std::string out;
    for (const Object& o : objects) {
      if (!out.empty()) out += ' ';
      out += Name(o.type) + "@" + std::to_string(o.start) + "+" +
             (o.length == INT_MIN ? std::string("open") : std::to_string(o.length));
      if (!o.present) out += "~";
    }
    return out;
  }

 private:
  static CardHarness* From(void* ctx) { return reinterpret_cast<CardHarness*>(static_cast<uintptr_t*>(ctx)[1]); }
  // The engine numbers card positions from base: the card's data starts there.
  static uint32_t Read(void* ctx, uint8_t* dst, uint32_t n) {
    CardHarness* h = From(ctx);
    if (h->onRead) h->onRead();
    if (h->chunk && n > h->chunk) n = h->chunk;
    const uint32_t left = static_cast<uint32_t>(h->data_.size()) - h->pos_;
    const uint32_t c = n < left ? n : left;
    memcpy(dst, h->data_.data() + h->pos_, c);
    h->pos_ += c;
    return c;
  }
  static int32_t Seek(void* ctx, int32_t off, int whence) {
    CardHarness* h = From(ctx);
    int64_t p = whence == 2 ? static_cast<int64_t>(h->data_.size()) + off : static_cast<int64_t>(off) - h->base_;
    if (p < 0) p = 0;
    if (p > static_cast<int64_t>(h->data_.size())) p = static_cast<int64_t>(h->data_.size());
    h->pos_ = static_cast<uint32_t>(p);
    return static_cast<int32_t>(p + h->base_);
  }
  static int32_t Tell(void* ctx) {
    CardHarness* h = From(ctx);
    return static_cast<int32_t>(h->pos_ + h->base_);
  }
  static uint32_t Begin(void* ctx, uint16_t type, int32_t start, int32_t present) {
    CardHarness* h = From(ctx);
    ++h->objectCount;
    if (!h->keep) return h->objectCount;
    h->objects.push_back(Object{type, start, present, static_cast<uint32_t>(h->objects.size() + 1)});
    return static_cast<uint32_t>(h->objects.size());
  }
  static int32_t End(void* ctx, uint32_t id, int32_t length, int32_t) {
    CardHarness* h = From(ctx);
    if (id >= 1 && id <= h->objects.size()) h->objects[id - 1].length = length;
    return 0;
  }
  static void* Content(void* ctx, const uint8_t* data, int32_t, uint32_t length, int32_t, int32_t) {
    CardHarness* h = From(ctx);
    if (!h->keep) {
      h->reused_.assign(sizeof(EngineContentRecord) + length, 0);
      return h->reused_.data();
    }
    h->contents.emplace_back(reinterpret_cast<const char*>(data), length);
    h->records_.emplace_back(sizeof(EngineContentRecord) + length, 0);
    return h->records_.back().data();
  }

  XmlCardFixture fx_;
  lvx::engine::TypeTree tree_;
  std::string data_;
  std::vector<char> schema_;
  std::vector<std::vector<uint8_t>> records_;
  std::vector<uint8_t> reused_;
  uint32_t pos_ = 0;
  uint32_t base_ = 0;
};

}  // namespace lvx::testing
