// The module lock and the module's own critical-section wrappers. They are named like the
// launcher's but live in this namespace with hidden visibility, so a call inside the module can
// never bind to the launcher's functions of the same names (which would be another lock).
//
// The module lock is one mutex, re-entrant for the thread that holds it: events that a
// data-service traversal pushes on its own thread take it again while the traversal holds it.
#pragma once

#include <pthread.h>

namespace cvl {

// Each returns 0 on success and 1 when the mutex operation fails; a null mutex selects the
// module's second, static lock.
int InitializeCriticalSection(pthread_mutex_t* mutex);
int EnterCriticalSection(pthread_mutex_t* mutex);
int LeaveCriticalSection(pthread_mutex_t* mutex);
int DeleteCriticalSection(pthread_mutex_t* mutex);

// The module lock: created by InitiateLibrary, destroyed by TerminateLibrary.
int CreateModuleLock();
int DestroyModuleLock();
bool ModuleLockExists();
int EnterModuleLock();
int LeaveModuleLock();

// Holds the module lock for a scope.
class ModuleLockHold {
 public:
  ModuleLockHold() : held_(EnterModuleLock() == 0) {}
  ~ModuleLockHold() {
    if (held_) LeaveModuleLock();
  }
  ModuleLockHold(const ModuleLockHold&) = delete;
  ModuleLockHold& operator=(const ModuleLockHold&) = delete;
  // Releases early; returns the release status.
  int release() {
    if (!held_) return 0;
    held_ = false;
    return LeaveModuleLock();
  }

 private:
  bool held_;
};

}  // namespace cvl
