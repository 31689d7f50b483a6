// The registry of per-instance state: one CvlMap per engine map instance, keyed by the address of
// the engine's instance record. It is Xerces-C's RefHashTableOf with 23 buckets and its pointer
// hasher, not adopting its values: the registry's callers delete the maps. All functions expect
// the module lock to be held.
#pragma once

#include <cstddef>

class CvlMap;

namespace cvl {

constexpr unsigned kRegistryBuckets = 23;

// The map of an instance, or null (also before the registry exists).
CvlMap* RegistryFind(const void* instance);
// The map of an instance, created (with the registry) when absent.
CvlMap* RegistryFindOrCreate(void* instance);
// Deletes the map of an instance and removes its key; nothing when there is none. The exit-block
// handles handed out for the instance are withdrawn with it.
void RegistryRemove(const void* instance);
// Deletes every map and the registry itself.
void RegistryDestroy();
bool RegistryExists();
size_t RegistryCount();

}  // namespace cvl
