// The JNI environment of the calling thread, fetched from the kept JavaVM for each call (an
// environment belongs to one thread). A thread the JVM does not know, such as an engine thread
// starting an input traversal, is attached for the guard's life and detached again after.
#pragma once

#include <jni.h>

namespace cvl {

class JniThreadEnv {
 public:
  explicit JniThreadEnv(JavaVM* vm);
  ~JniThreadEnv();
  JniThreadEnv(const JniThreadEnv&) = delete;
  JniThreadEnv& operator=(const JniThreadEnv&) = delete;
  // Null when there is no JVM or the thread cannot be attached.
  JNIEnv* get() const { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_;
  bool attached_;
};

// True when a Java exception is pending; it is then described on stderr and cleared, so no JNI
// call is ever made with one pending.
bool JniExceptionRaised(JNIEnv* env);
// A method id, or null when the class lacks the method (the lookup's error is cleared).
jmethodID JniMethodOrNull(JNIEnv* env, jclass c, const char* name, const char* signature);

}  // namespace cvl
