// JniInputRoute: a Java adapter feeding an input card. The module keeps the JavaVM, a global
// reference to the adapter's Java object and its traverseInput()V; BindJavaInput binds one to
// the kind-1 handler for the JNI native initiateInputTraversal.
#pragma once

#include <jni.h>

#include "xmlmodule/core_engine_input_handler.h"
#include "xmlmodule/java_route.h"

class JniInputRoute : public cvl::JavaInputRoute {
 public:
  // A route to object's traverseInput(); null (nothing pending) when the class lacks it.
  static JniInputRoute* Create(JNIEnv* env, jobject object);
  ~JniInputRoute() override;
  int traverseInput() override;

 private:
  JniInputRoute(JavaVM* vm, jobject object, jmethodID traverse) : fVm(vm), fObject(object), fTraverse(traverse) {}
  JavaVM* fVm;
  jobject fObject;  // global reference
  jmethodID fTraverse;
};

// Drops whatever service the handler had, looks up the card's platform objects and binds the
// Java object the card's adapter object carries. 0; the first non-zero platform status; -1 when
// the adapter carries no Java object or its class has no traverseInput()V (said on stderr).
int BindJavaInput(CoreEngineInputHandler* handler, JNIEnv* env);
