/*
 * Wraps pthread mutexes behind 0 or 1 results and manages the one module lock through a created
 * flag. Entering and leaving fail with 1 until CreateModuleLock has succeeded. The flag is read
 * without a lock, so creation and destruction must not overlap with other use.
 */
#include "xmlmodule/module_lock.h"

namespace cvl {

namespace {

pthread_mutex_t localLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t moduleLock;
bool moduleLockCreated = false;

pthread_mutex_t* Select(pthread_mutex_t* mutex) { return mutex ? mutex : &localLock; }

}  // namespace

int InitializeCriticalSection(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return 1;
  // With a default mutex, a thread that locks again while holding the lock would block itself.
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(Select(mutex), &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : 1;
}

int EnterCriticalSection(pthread_mutex_t* mutex) { return pthread_mutex_lock(Select(mutex)) == 0 ? 0 : 1; }

int LeaveCriticalSection(pthread_mutex_t* mutex) { return pthread_mutex_unlock(Select(mutex)) == 0 ? 0 : 1; }

int DeleteCriticalSection(pthread_mutex_t* mutex) { return pthread_mutex_destroy(Select(mutex)) == 0 ? 0 : 1; }

int CreateModuleLock() {
  if (moduleLockCreated) return 0;
  if (InitializeCriticalSection(&moduleLock) != 0) return 1;
  moduleLockCreated = true;
  return 0;
}

int DestroyModuleLock() {
  if (!moduleLockCreated) return 0;
  // Cleared before the mutex is destroyed, so later enter calls return 1 instead of touching it.
  moduleLockCreated = false;
  return DeleteCriticalSection(&moduleLock);
}

bool ModuleLockExists() { return moduleLockCreated; }

// On 1 nothing is held, so the caller must not leave; ModuleLockHold remembers this in held_.
int EnterModuleLock() { return moduleLockCreated ? EnterCriticalSection(&moduleLock) : 1; }

int LeaveModuleLock() { return moduleLockCreated ? LeaveCriticalSection(&moduleLock) : 1; }

}  // namespace cvl
