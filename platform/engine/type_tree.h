// Type trees of XML cards: a map's types (built from an XSD through Xerces-C's schema model, or
// read from the small text form), compiled into the records the XML module reads: the type table,
// the type-name, XML-name and namespace pools, and the component table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lvx/compiled_map_data.h"
#include "lvx/engine_type_record.h"

namespace lvx::engine {

struct TypeMember {
  uint16_t type = 0;
  bool closesChoice = false;  // ending this member closes its enclosing choice
};

struct TypeDef {
  std::string name;           // type name (type-name pool); unique in the tree
  uint16_t kind = 0;          // 0..2 plain; XML kinds 257..296 (bit 0x100: byte form)
  std::string xmlName;        // XML name (UTF-8)
  std::string ns;             // namespace URI (UTF-8), empty for none
  std::string schemaType;     // name of the schema type (byte form only)
  uint16_t flags = 0;         // stored flags of the byte form
  std::vector<TypeMember> members;
  uint8_t charSet = 0;        // 0 = the map's default
  uint8_t charSetFlags = 0;   // record byte +30
};

struct TypeTree {
  std::vector<TypeDef> types;  // by type index; index 0 is the map's plain root type
  uint16_t root = 0;           // default root type of XML cards
  uint8_t defaultCharSet = 0;
  // Index of a type name, or -1.
  int Find(const std::string& name) const;
};

// The compiled records of one tree; read-only once built, shared by every run of the map.
class CompiledTypeTree {
 public:
  // false with a reason when the tree does not fit the records (counts, pool sizes).
  bool Build(const TypeTree& tree, std::string& error);
  // The map's cards by card number (1-based, inputs first): their count and the card-name pool.
  void SetCards(const std::vector<std::string>& names);
  // Bits of the record's log flags (LVX_MAP_LOG_PARSE), set before the tree is shared.
  void SetLogFlags(uint8_t flags) { data_.logFlags = flags; }
  const TypeTree& tree() const { return tree_; }
  const CompiledMapData* data() const { return &data_; }
  const EngineComponentRecord* components() const { return components_.data(); }
  uint16_t typeCount() const { return static_cast<uint16_t>(tree_.types.size()); }

 private:
  TypeTree tree_;
  CompiledMapData data_{};
  std::vector<EngineTypeRecord> records_;
  std::vector<EngineComponentRecord> components_;
  std::vector<uint8_t> typeNames_, xmlNames_, namespaces_, cardNames_;
};

// Reads the text form (README.md); false with a reason (and its line).
bool ParseTypeText(const std::string& text, TypeTree& tree, std::string& error);

// Builds the tree of a schema's global element root ("name" or "{uri}name") through Xerces-C's
// XSModel. Only the schema file and files beside it are read; URLs are refused. With document,
// the tree's root is a document type holding the XML declaration ("prolog") and the root element.
bool BuildSchemaTree(const std::string& xsdPath, const std::string& root, TypeTree& tree, std::string& error,
                     bool document = false);

// Kind number of a kind name (element, attribute, sequence, ...) or a decimal number; -1 unknown.
int KindFromName(const std::string& name);
const char* KindName(uint16_t kind);

// UTF-8 to UTF-16 units (invalid bytes become U+FFFD).
std::u16string Utf16(const std::string& utf8);

}  // namespace lvx::engine
