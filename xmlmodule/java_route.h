// The Java side of the data-service handlers: a Java adapter bound to an input card, or a Java
// service bound to an output card. The handlers own their route and see it only through these
// interfaces; the JNI implementations (jni_*.cpp) exist only in a module built with a JDK, and
// a module without them never binds a Java route.
#pragma once

#include "lvx/xds_item_information.h"

namespace cvl {

// The events of an output traversal, in the order of the data-service block's callbacks.
enum XdsOutputEvent { XDS_START_DOCUMENT, XDS_END_DOCUMENT, XDS_START_PROLOG, XDS_END_PROLOG, XDS_START_ELEMENT,
                      XDS_END_ELEMENT, XDS_CHARACTERS };

class JavaInputRoute {
 public:
  virtual ~JavaInputRoute() = default;
  // Runs the adapter's traverseInput() on the calling thread: 0, or -1 when it threw (the
  // exception is reported and cleared) or no Java environment can be had.
  virtual int traverseInput() = 0;
};

class JavaOutputRoute {
 public:
  virtual ~JavaOutputRoute() = default;
  // Hands one event to the service: the method's answer (0 for its void methods and for a method
  // the service lacks), or -1 when the service threw (reported and cleared).
  virtual int event(XdsOutputEvent event, const tagXDSItemInformation* item, const char* data, int length,
                    int flag) = 0;
};

}  // namespace cvl
