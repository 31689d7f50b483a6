/*
 * Keeps the state of each engine map instance in a hash table keyed by the instance's address. The
 * table is made by the first find-or-create and lives until it is destroyed; a later
 * find-or-create starts a fresh one. Since the table does not adopt its values, a map is first
 * taken out of it and then deleted here.
 */
#include "xmlmodule/instance_registry.h"

#include <vector>

#include <xercesc/util/Hashers.hpp>
#include <xercesc/util/RefHashTableOf.hpp>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/exit_handles.h"

using xercesc::PtrHasher;
using xercesc::RefHashTableOf;
using xercesc::RefHashTableOfEnumerator;

namespace cvl {

namespace {

RefHashTableOf<CvlMap, PtrHasher>* gInstanceMap = nullptr;

}  // namespace

CvlMap* RegistryFind(const void* instance) { return gInstanceMap ? gInstanceMap->get(instance) : nullptr; }

CvlMap* RegistryFindOrCreate(void* instance) {
  if (!gInstanceMap) gInstanceMap = new RefHashTableOf<CvlMap, PtrHasher>(kRegistryBuckets, false);
  CvlMap* map = gInstanceMap->get(instance);
  if (!map) {
    map = new CvlMap(static_cast<InstanceSet*>(instance));
    try {
      gInstanceMap->put(instance, map);
    } catch (...) {
      // A map whose put threw is not reachable through the table, so it has to be freed here.
      delete map;
      throw;
    }
  }
  return map;
}

void RegistryRemove(const void* instance) {
  // Runs before the early returns, so an instance without a map loses its handles too.
  WithdrawExitHandles(instance);
  if (!gInstanceMap) return;
  CvlMap* map = gInstanceMap->get(instance);
  if (!map) return;
  gInstanceMap->removeKey(instance);
  delete map;
}

void RegistryDestroy() {
  WithdrawAllExitHandles();
  if (!gInstanceMap) return;
  // The pointers are gathered first because removeAll drops the entries without deleting the maps.
  // The maps die last, when gInstanceMap is already null.
  std::vector<CvlMap*> maps;
  RefHashTableOfEnumerator<CvlMap, PtrHasher> e(gInstanceMap, false);
  while (e.hasMoreElements()) maps.push_back(&e.nextElement());
  gInstanceMap->removeAll();
  delete gInstanceMap;
  gInstanceMap = nullptr;
  for (CvlMap* map : maps) delete map;
}

bool RegistryExists() { return gInstanceMap != nullptr; }

size_t RegistryCount() { return gInstanceMap ? gInstanceMap->getCount() : 0; }

}  // namespace cvl
