/*
 * Lets a Java object feed an input card. Binding takes the object from the card's adapter, Create
 * resolves its method and builds the route, and the traversal later calls that method on whatever
 * thread runs it. The route keeps the JavaVM and not the JNIEnv, because an environment is valid
 * only on its own thread.
 */
#include "xmlmodule/jni_input_route.h"

#include <cstdio>
#include <new>

#include "platform/qpi/qpi.h"
#include "xmlmodule/cvl_card.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/jni_thread_env.h"

using cvl::JniExceptionRaised;
using cvl::JniThreadEnv;

JniInputRoute* JniInputRoute::Create(JNIEnv* env, jobject object) {
  JavaVM* vm = nullptr;
  if (!object || env->GetJavaVM(&vm) != JNI_OK) return nullptr;
  jclass c = env->GetObjectClass(object);
  jmethodID traverse = cvl::JniMethodOrNull(env, c, "traverseInput", "()V");
  env->DeleteLocalRef(c);
  if (!traverse) return nullptr;
  // The caller's reference is local and ends with the native call; the global one keeps the
  // object, and with it the class behind the method ID, alive until the destructor.
  jobject global = env->NewGlobalRef(object);
  if (!global) {
    JniExceptionRaised(env);
    return nullptr;
  }
  JniInputRoute* route = new (std::nothrow) JniInputRoute(vm, global, traverse);
  if (!route) env->DeleteGlobalRef(global);
  return route;
}

JniInputRoute::~JniInputRoute() {
  JniThreadEnv t(fVm);
  if (JNIEnv* env = t.get()) env->DeleteGlobalRef(fObject);
}

int JniInputRoute::traverseInput() {
  JniThreadEnv t(fVm);
  JNIEnv* env = t.get();
  if (!env) {
    fputs("XMLParser: no Java environment for the input traversal of a Java adapter\n", stderr);
    return -1;
  }
  if (env->PushLocalFrame(8) != 0) {
    JniExceptionRaised(env);
    return -1;
  }
  env->CallVoidMethod(fObject, fTraverse);
  // Checked before the frame is popped, so that the result is settled and no exception stays
  // pending.
  const bool threw = JniExceptionRaised(env);
  env->PopLocalFrame(nullptr);
  return threw ? -1 : 0;
}

int BindJavaInput(CoreEngineInputHandler* handler, JNIEnv* env) {
  // Dropping the old route first means that every failure below leaves the handler without one.
  handler->bindJava(nullptr);
  if (int rc = handler->findCardObjects()) return rc;
  // Card numbers count from 0 inside and from 1 in messages: fCardNumber 2 prints as 3. Without a
  // current card the text says 1.
  const unsigned number = handler->fMap->fCurrentCard ? handler->fMap->fCurrentCard->fCardNumber + 1u : 1u;
  auto* object = static_cast<jobject>(qpiAsBase(handler->fAdapterObject)->GetJavaInstance());
  if (!object) {
    fprintf(stderr, "XMLParser: the adapter of input card %u carries no Java object\n", number);
    return -1;
  }
  JniInputRoute* route = JniInputRoute::Create(env, object);
  if (!route) {
    fprintf(stderr, "XMLParser: the Java adapter of input card %u has no method traverseInput()V\n", number);
    return -1;
  }
  handler->bindJava(route);
  return 0;
}
