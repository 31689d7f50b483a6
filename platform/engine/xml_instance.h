// The engine's instance record of one run, as the XML module reads it: the compiled type tree of
// the map, the card table, the run's card records, per-card data records, the state records and
// the current card's input buffer and window. One per run; its address is the module's key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvx/instance_set.h"
#include "platform/engine/map_model.h"

namespace lvx::engine {

struct TypeTree;

class XmlInstance {
 public:
  XmlInstance(const MapModel& m, CARDINFO* cards);
  ~XmlInstance();
  XmlInstance(const XmlInstance&) = delete;
  XmlInstance& operator=(const XmlInstance&) = delete;

  InstanceSet* get() { return inst_; }
  // Makes card slot current with a copy of data as its input buffer (window 0 .. size), a malloc
  // block that a data service may grow.
  void SelectCard(uint16_t slot, const std::string& data);
  // Name of a type index, for records ("" when the map has no tree or the index is beyond it).
  std::string TypeName(uint16_t index) const;
  // The map's type tree (null without one).
  const TypeTree* Tree() const;
  // The namespace list of the card a record of the card table stands for ("" for an input card,
  // an unknown record or a card without one).
  std::string NamespaceList(const EngineCardRecord* record) const;

 private:
  const MapModel& m_;
  InstanceSet* inst_;
  EngineStateRecord state_{}, alt_{}, traversal_{};
  EngineOutputRecord output_{};
  std::vector<EngineCardDataRecord> data_;
};

}  // namespace lvx::engine
