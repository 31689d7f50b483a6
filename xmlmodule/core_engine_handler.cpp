/*
 * Keeps the exit block, parser info and map that the derived handlers share, and finds a type
 * among another type's descendants by name hash. The two search overloads call each other: one
 * compares a parent's direct members before descending, the other continues the search from a
 * member. Both use a SearchScope, whose marks belong to the thread and stop a type from being
 * entered twice in one search.
 */
#include "xmlmodule/core_engine_handler.h"

#include <vector>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/xml_kinds.h"

CoreEngineHandler::CoreEngineHandler(tagExitParamStruct* exit, CvlMap* map)
    : fExitParams(exit),
      fParserInfo(exit ? static_cast<tagExtParserInfo*>(exit->pParserInfo) : nullptr),
      fMap(map) {}

CoreEngineHandler::~CoreEngineHandler() = default;

void CoreEngineHandler::initialize(tagExitParamStruct* exit) {
  fExitParams = exit;
  fParserInfo = exit ? static_cast<tagExtParserInfo*>(exit->pParserInfo) : nullptr;
  // Without parser info the map keeps the instance it had.
  if (fParserInfo) fMap->fInstance = static_cast<InstanceSet*>(fParserInfo->instance);
}

void CoreEngineHandler::beginObject(unsigned short) {}

void CoreEngineHandler::endObject(unsigned short) {}

namespace {

// The types the running search on this thread has entered, by type index; null between searches.
thread_local std::vector<bool>* tEntered = nullptr;

}  // namespace

// Only the outermost scope on a thread allocates the marks and later frees them; a nested one
// finds tEntered set and reuses it.
CoreEngineHandler::SearchScope::SearchScope() : fOwner(tEntered == nullptr) {
  if (fOwner) tEntered = new std::vector<bool>();
}

CoreEngineHandler::SearchScope::~SearchScope() {
  if (!fOwner) return;
  delete tEntered;
  tEntered = nullptr;
}

bool CoreEngineHandler::SearchScope::enter(const CvlType* type) {
  if (!tEntered) return true;
  std::vector<bool>& entered = *tEntered;
  // Grows on demand: index 5 on an empty vector makes six entries, with 0 to 4 reading as not
  // entered.
  if (type->fIndex >= entered.size()) entered.resize(static_cast<size_t>(type->fIndex) + 1);
  if (entered[type->fIndex]) return false;
  entered[type->fIndex] = true;
  return true;
}

CvlType* CoreEngineHandler::findMatchingType(CvlType* parent, unsigned int nameHash) {
  if (!parent) return nullptr;
  // The whole first level is compared before any descent, so a direct member wins over a deeper
  // one.
  for (uint32_t i = 0; i < parent->childCount(); ++i)
    if (parent->childAt(i)->fNameHash == nameHash) return parent->childAt(i);
  const SearchScope scope;
  SearchScope::enter(parent);
  for (uint32_t i = 0; i < parent->childCount(); ++i)
    if (CvlType* r = findMatchingType(parent->childAt(i), parent, nameHash)) return r;
  return nullptr;
}

CvlType* CoreEngineHandler::findMatchingType(CvlType* type, CvlType* origin, unsigned int nameHash) {
  // Coming back to origin ends this branch, since its members were compared before the descent
  // began.
  if (!type || !origin || type->fIndex == origin->fIndex) return nullptr;
  const SearchScope scope;
  if (!SearchScope::enter(type)) return nullptr;
  for (uint32_t i = 0; i < type->childCount(); ++i) {
    CvlType* m = type->childAt(i);
    if (m->fNameHash == nameHash) return m;
    if (m->fFlags & cvl::TYPE_SUBSTITUTION_GROUP)
      if (CvlType* r = findMatchingType(m, nameHash)) return r;
  }
  for (uint32_t i = 0; i < type->childCount(); ++i)
    if (CvlType* r = findMatchingType(type->childAt(i), origin, nameHash)) return r;
  return nullptr;
}
