/*
 * Finds the calling thread's JNI environment, attaching the thread if the JVM does not know it,
 * and clears Java exceptions so that callers get plain results.
 */
#include "xmlmodule/jni_thread_env.h"

namespace cvl {

JniThreadEnv::JniThreadEnv(JavaVM* vm) : vm_(vm), env_(nullptr), attached_(false) {
  if (!vm_) return;
  void* env = nullptr;
  const jint rc = vm_->GetEnv(&env, JNI_VERSION_1_8);
  if (rc == JNI_OK) {
    env_ = static_cast<JNIEnv*>(env);
  } else if (rc == JNI_EDETACHED && vm_->AttachCurrentThread(&env, nullptr) == JNI_OK) {
    env_ = static_cast<JNIEnv*>(env);
    // Stays false for a thread that was already attached, so the destructor never detaches one
    // that other code still uses.
    attached_ = true;
  }
}

JniThreadEnv::~JniThreadEnv() {
  if (attached_) vm_->DetachCurrentThread();
}

bool JniExceptionRaised(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

jmethodID JniMethodOrNull(JNIEnv* env, jclass c, const char* name, const char* signature) {
  if (!c) return nullptr;
  jmethodID m = env->GetMethodID(c, name, signature);
  // A failed lookup leaves an error pending, which would make most later JNI calls illegal.
  if (env->ExceptionCheck()) env->ExceptionClear();
  return m;
}

}  // namespace cvl
