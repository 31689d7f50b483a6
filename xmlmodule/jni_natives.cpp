// The native methods of com.orvane.veltrane.cvl.extDataHandler.jni.CoreEngineHandler. Each turns
// the handle text back into the exit block it names (only a block the module handed out and
// still serves: anything else answers -1) and calls the procedure a C service would call. No
// C++ exception leaves a native, and none returns with a Java exception of the module's making
// pending.
#include <jni.h>

#include <algorithm>

#include "xmlmodule/core_engine_input_handler.h"
#include "xmlmodule/core_engine_output_handler.h"
#include "xmlmodule/exported_procedures.h"
#include "xmlmodule/jni_input_route.h"
#include "xmlmodule/jni_java_string.h"
#include "xmlmodule/jni_output_route.h"

#define CVL_NATIVE(result, name) \
  extern "C" JNIEXPORT result JNICALL Java_com_orvane_veltrane_cvl_extDataHandler_jni_CoreEngineHandler_##name

CVL_NATIVE(jint, initiateInputTraversal)(JNIEnv* env, jclass, jstring handle, jobject) {
  try {
    JavaString h(env, handle);
    tagExitParamStruct* exit = h.ParseLong();
    h.release();
    auto* handler = exit ? static_cast<CoreEngineInputHandler*>(GetCoreEngineHandler(exit, 1)) : nullptr;
    return handler ? BindJavaInput(handler, env) : -1;
  } catch (...) {
    return -1;
  }
}

CVL_NATIVE(jint, startDocument)(JNIEnv* env, jclass, jstring handle) {
  JavaString h(env, handle);
  tagExitParamStruct* exit = h.ParseLong();
  return exit ? StartDocument(exit) : -1;
}

CVL_NATIVE(void, endDocument)(JNIEnv* env, jclass, jstring handle) {
  JavaString h(env, handle);
  if (tagExitParamStruct* exit = h.ParseLong()) EndDocument(exit);
}

CVL_NATIVE(jint, startElement)(JNIEnv* env, jclass, jstring handle, jstring name, jstring uri) {
  JavaString h(env, handle), n(env, name), u(env, uri);
  tagExitParamStruct* exit = h.ParseLong();
  if (!exit || n.Failed() || u.Failed()) return -1;
  return StartElement(exit, n, u);
}

CVL_NATIVE(jint, endElement)(JNIEnv* env, jclass, jstring handle, jstring name, jstring uri) {
  JavaString h(env, handle), n(env, name), u(env, uri);
  tagExitParamStruct* exit = h.ParseLong();
  if (!exit || n.Failed() || u.Failed()) return -1;
  return EndElement(exit, n, u);
}

CVL_NATIVE(jint, docCharacters)(JNIEnv* env, jclass, jstring handle, jstring data, jint length) {
  if (length < 0) return -1;
  JavaString h(env, handle), d(env, data);
  tagExitParamStruct* exit = h.ParseLong();
  if (!exit || d.Failed()) return -1;
  // Never more bytes than the string has, whatever the caller says.
  return DocCharacters(exit, d, std::min<jint>(length, d.GetLength()));
}

CVL_NATIVE(jint, initiateOutputTraversal)(JNIEnv* env, jclass, jstring handle, jobject service) {
  try {
    JavaString h(env, handle);
    tagExitParamStruct* exit = h.ParseLong();
    h.release();
    auto* handler = exit ? static_cast<CoreEngineOutputHandler*>(GetCoreEngineHandler(exit, 2)) : nullptr;
    if (!handler) return -1;
    BindJavaOutput(handler, env, service);
    return handler->traverseOutput();
  } catch (...) {
    return -1;
  }
}
