// An XML card as the engine stand-in hands it to the XML module: a type tree compiled by the
// engine (text form or schema), the engine's instance record for one run, and a parser-info block
// and exit block for the current card, with a namespace-list callback the test sets.
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lvx/cardinfo.h"
#include "lvx/exit_param.h"
#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"
#include "platform/engine/map_model.h"
#include "platform/engine/type_tree.h"
#include "platform/engine/xml_instance.h"
#include "platform/qpi/qpi.h"

namespace lvx::testing {

class XmlCardFixture {
 public:
  // A map with `inputs` input and `outputs` output cards over the given tree; every card's root is
  // the tree's root unless roots names them (type names, by card slot).
  XmlCardFixture(const lvx::engine::TypeTree& tree, int inputs, int outputs, std::vector<std::string> roots = {}) {
    for (int i = 0; i < inputs + outputs; ++i) {
      lvx::engine::CardDef c;
      c.input = i < inputs;
      c.number = static_cast<uint16_t>(c.input ? i + 1 : i - inputs + 1);
      c.text = "card" + std::to_string(i);
      (c.input ? model_.inputs : model_.outputs).push_back(c);
    }
    auto compiled = std::make_shared<lvx::engine::CompiledTypeTree>();
    std::string err;
    if (!compiled->Build(tree, err)) throw std::runtime_error(err);
    compiled->SetCards(std::vector<std::string>(inputs + outputs, "card"));
    model_.cardTable.assign(inputs + outputs, EngineCardRecord{});
    for (int i = 0; i < inputs + outputs; ++i) {
      EngineCardRecord& r = model_.cardTable[i];
      r.cardNumber = static_cast<uint16_t>(i + 1);
      r.cardFlags = i < inputs ? LVX_CARD_RECORD_INPUT : 0;
      r.rootType = tree.root;
      if (i < static_cast<int>(roots.size()) && !roots[i].empty()) r.rootType = static_cast<uint16_t>(tree.Find(roots[i]));
    }
    model_.tree = std::move(compiled);
    cards_.resize(inputs + outputs);
    for (int i = 0; i < inputs; ++i) cards_[i].bCardFlags = 1;  // input cards
    xml_ = std::make_unique<lvx::engine::XmlInstance>(model_, cards_.data());
    memset(&info_, 0, sizeof info_);
    info_.instance = xml_->get();
    info_.context[0] = reinterpret_cast<uintptr_t>(this);
    info_.validation.namespaceListFn = &NamespaceList;
    Select(0);
  }

  static lvx::engine::TypeTree Tree(const std::string& text) {
    lvx::engine::TypeTree t;
    std::string err;
    if (!lvx::engine::ParseTypeText(text, t, err)) throw std::runtime_error(err);
    return t;
  }

  ~XmlCardFixture() {
    if (platformMap_) qpiObjectDestroy(platformMap_);
  }
  XmlCardFixture(const XmlCardFixture&) = delete;
  XmlCardFixture& operator=(const XmlCardFixture&) = delete;

  // Makes a card slot current and returns a fresh exit block for it.
  tagExitParamStruct* Select(uint16_t slot, const std::string& data = std::string()) {
    xml_->SelectCard(slot, data);
    memset(&exit_, 0, sizeof exit_);
    exit_.dwSize = LVX_EXIT_PARAM_SIZE;
    exit_.pContext = &row_;
    exit_.pParserInfo = &info_;
    exit_.pMapObject = platformMap_;
    return &exit_;
  }

  // Gives the exit blocks the platform's map object over the card records (with a card, adapter
  // and streams per card), as a run has one; data services reach their card's stream through it.
  QPIOBJECT AttachPlatformMap() {
    if (!platformMap_)
      qpiMapCreateAllObjects(&platformMap_, "map", nullptr, cards_.data(), static_cast<uint32_t>(cards_.size()),
                             nullptr, nullptr);
    exit_.pMapObject = platformMap_;
    return platformMap_;
  }

  InstanceSet* instance() { return xml_->get(); }
  tagExtParserInfo* info() { return &info_; }
  tagExitParamStruct* exit() { return &exit_; }
  std::string namespaceList;  // what the namespace-list callback hands out
  int namespaceListCalls = 0;

 private:
  static int32_t NamespaceList(void* context, void*, char* buffer, int32_t size) {
    auto* self = reinterpret_cast<XmlCardFixture*>(static_cast<uintptr_t*>(context)[0]);
    ++self->namespaceListCalls;
    size_t n = std::min(self->namespaceList.size(), static_cast<size_t>(size - 1));
    memcpy(buffer, self->namespaceList.data(), n);
    return 0;
  }

  lvx::engine::MapModel model_;
  std::vector<CARDINFO> cards_;
  std::unique_ptr<lvx::engine::XmlInstance> xml_;
  tagExtParserInfo info_;
  tagExitParamStruct exit_;
  uint16_t row_ = 1;
  QPIOBJECT platformMap_ = nullptr;
};

}  // namespace lvx::testing
