#include "platform/engine/xml_instance.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/engine/type_tree.h"

namespace lvx::engine {

XmlInstance::XmlInstance(const MapModel& m, CARDINFO* cards)
    : m_(m), inst_(static_cast<InstanceSet*>(calloc(1, sizeof(InstanceSet)))) {
  if (!inst_) throw std::bad_alloc();
  const size_t nCards = m.inputs.size() + m.outputs.size();
  data_.assign(nCards ? nCards : 1, EngineCardDataRecord{});
  for (EngineCardDataRecord& d : data_) d.status = ' ';
  if (m.tree) {
    // The module reads the compiled records only; they are shared by every run of the map.
    inst_->mapData = const_cast<CompiledMapData*>(m.tree->data());
    inst_->cardTable = const_cast<EngineCardRecord*>(m.cardTable.data());
    inst_->componentTable = const_cast<EngineComponentRecord*>(m.tree->components());
    if (m.parserLog) {
      const size_t n = std::min(m.parserLogBase.size(), sizeof inst_->logBaseName - 1);
      memcpy(inst_->logBaseName, m.parserLogBase.data(), n);
    }
  }
  inst_->cardInfos = cards;
  inst_->dataStateRecord = &state_;
  inst_->altStateRecord = &alt_;
  inst_->traversalStateRecord = &traversal_;
  inst_->outputRecord = nullptr;
  inst_->cardDataRecords = data_.data();
}

XmlInstance::~XmlInstance() {
  free(inst_->inputBuffer);
  free(inst_);
}

void XmlInstance::SelectCard(uint16_t slot, const std::string& data) {
  // A malloc block, as the platform allocator's are: a data service may grow it in place
  // (UGlobalReAllocPtr), so the record's pointer, not a copy of it, is what is freed.
  free(inst_->inputBuffer);
  inst_->inputBuffer = static_cast<uint8_t*>(calloc(data.size() + 1, 1));
  if (inst_->inputBuffer) memcpy(inst_->inputBuffer, data.data(), data.size());
  inst_->cardBaseNumber = 0;
  inst_->currentCardNumber = static_cast<uint16_t>(slot + 1);
  inst_->currentCardRecord = slot < m_.cardTable.size() ? const_cast<EngineCardRecord*>(&m_.cardTable[slot]) : nullptr;
  inst_->currentDataRecord = slot;
  if (slot < data_.size()) data_[slot].dataSize = static_cast<uint32_t>(data.size());
  inst_->inputBufferSize = inst_->inputBuffer ? static_cast<uint32_t>(data.size()) : 0;
  inst_->windowStart = 0;
  inst_->windowEnd = inst_->inputBufferSize;
  state_.cardNumber = static_cast<uint8_t>(slot);
  alt_.cardNumber = static_cast<uint8_t>(slot);
  // The card's name in this run (a trigger or an override replaces the map's own text).
  std::string name;
  if (inst_->cardInfos && slot < m_.inputs.size())
    name.assign(inst_->cardInfos[slot].szCardText,
                strnlen(inst_->cardInfos[slot].szCardText, sizeof inst_->cardInfos[slot].szCardText));
  if (name.empty() && slot < m_.inputs.size()) name = m_.inputs[slot].text;
  size_t n = std::min(name.size(), sizeof state_.inputName - 1);
  memcpy(state_.inputName, name.data(), n);
  state_.inputName[n] = '\0';
}

std::string XmlInstance::TypeName(uint16_t index) const {
  if (!m_.tree || index >= m_.tree->tree().types.size()) return std::string();
  return m_.tree->tree().types[index].name;
}

}  // namespace lvx::engine

namespace lvx::engine {

const TypeTree* XmlInstance::Tree() const { return m_.tree ? &m_.tree->tree() : nullptr; }

std::string XmlInstance::NamespaceList(const EngineCardRecord* record) const {
  if (!record || m_.cardTable.empty() || record < m_.cardTable.data() || record >= m_.cardTable.data() + m_.cardTable.size())
    return std::string();
  const size_t slot = static_cast<size_t>(record - m_.cardTable.data());
  return slot < m_.inputs.size() ? std::string() : m_.outputs[slot - m_.inputs.size()].namespaces;
}

}  // namespace lvx::engine
