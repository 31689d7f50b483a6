// JniOutputRoute: a Java service receiving the events of an output traversal. The module keeps
// the JavaVM, global references to the service object and to one item-information object that
// is refilled for every event, and the method ids of the service's seven event methods and the
// item's nine setters; BindJavaOutput binds one to the kind-2 handler for the JNI native
// initiateOutputTraversal.
#pragma once

#include <jni.h>

#include "xmlmodule/core_engine_output_handler.h"
#include "xmlmodule/java_route.h"

class JniOutputRoute : public cvl::JavaOutputRoute {
 public:
  // A route to service; null when it cannot be made (nothing pending). Missing methods of the
  // service or a missing item class leave their slots empty.
  static JniOutputRoute* Create(JNIEnv* env, jobject service);
  ~JniOutputRoute() override;
  int event(cvl::XdsOutputEvent event, const tagXDSItemInformation* item, const char* data, int length,
            int flag) override;
  // The item class was not found (the service's events then carry a null item).
  bool itemClassMissing() const { return fItemClassMissing; }

 private:
  enum Setter { IS_COMPLEX, IS_ATTRIBUTE, DATA_TYPE, ITERATION, LEVEL, CODE_PAGE, TYPE_NAME, TYPE_URI, TYPE_PREFIX,
                SETTERS };
  JniOutputRoute() = default;
  int call(JNIEnv* env, cvl::XdsOutputEvent event, const tagXDSItemInformation* item, const char* data, int length,
           int flag);
  // Copies the item into the item object; false when a setter threw.
  bool setItemInfo(JNIEnv* env, const tagXDSItemInformation* item);
  JavaVM* fVm = nullptr;
  jobject fService = nullptr;  // global reference
  jobject fItem = nullptr;     // global reference, or null
  jmethodID fEvents[7] = {};
  jmethodID fSetters[SETTERS] = {};
  bool fItemClassMissing = false;
};

// Drops whatever service the handler had and binds service (or, when it is null, the Java
// object of the output card's adapter). As with a C service, the set-up has no result: a
// failed platform lookup or a missing Java object leaves the handler without a service, and
// its events answer 0. An item class missing from the class path is said once, on standard
// error and as the card's detail.
void BindJavaOutput(CoreEngineOutputHandler* handler, JNIEnv* env, jobject service);
