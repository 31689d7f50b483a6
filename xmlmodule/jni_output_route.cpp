/*
 * Delivers the events of an output traversal to a Java service. Create looks up the service's
 * methods and makes one item object, which is reused for the whole life of the route; each event
 * then fills that object through its setters and passes it to the method for the event. Methods or
 * setters the Java classes lack are skipped. Java exceptions are cleared here and turned into -1
 * or a false result, so none is pending when the next JNI call is made.
 */
#include "xmlmodule/jni_output_route.h"

#include <cstdio>
#include <new>

#include "platform/qpi/qpi.h"
#include "xmlmodule/jni_java_string.h"
#include "xmlmodule/jni_thread_env.h"
#include "xmlmodule/module_status.h"

using namespace cvl;

namespace {

// JNI wants two spellings of the class: the plain slashed name for FindClass, and the L...; form
// inside method signatures.
#define CVL_ITEM_CLASS "com/orvane/veltrane/cvl/extDataHandler/CvlItemInformation"
#define CVL_ITEM "Lcom/orvane/veltrane/cvl/extDataHandler/CvlItemInformation;"

// The service's methods, in the order of XdsOutputEvent.
const char* const kEventNames[7][2] = {
    {"startDocument", "(" CVL_ITEM ")I"}, {"endDocument", "(" CVL_ITEM ")V"},
    {"startProlog", "(" CVL_ITEM ")I"},   {"endProlog", "(" CVL_ITEM ")V"},
    {"startElement", "(" CVL_ITEM ")I"},  {"endElement", "(" CVL_ITEM ")I"},
    {"docCharacters", "(" CVL_ITEM "[BII)I"},
};
// The item's setters, in the order they are called.
const char* const kSetterNames[9][2] = {
    {"setIsComplex", "(Z)V"}, {"setIsAttribute", "(Z)V"}, {"setDataType", "(B)V"},
    {"setIteration", "(I)V"}, {"setLevel", "(I)V"},       {"setCodePage", "(I)V"},
    {"setTypeName", "(Ljava/lang/String;)V"}, {"setTypeUri", "(Ljava/lang/String;)V"},
    {"setTypePrefix", "(Ljava/lang/String;)V"},
};

// Calls a String setter with a new string of text; false when that threw.
bool SetText(JNIEnv* env, jobject item, jmethodID setter, const char* text) {
  jstring s = GetJavaString(env, text);
  // A null text is legal and goes to the setter as a Java null; only a text that yielded no string
  // ends here.
  if (text && !s) return !JniExceptionRaised(env);
  env->CallVoidMethod(item, setter, s);
  if (s) env->DeleteLocalRef(s);
  return !JniExceptionRaised(env);
}

}  // namespace

JniOutputRoute* JniOutputRoute::Create(JNIEnv* env, jobject service) {
  JavaVM* vm = nullptr;
  if (!service || env->GetJavaVM(&vm) != JNI_OK) return nullptr;
  // The frame frees the local references made below, on the failure path as well as at the end;
  // what must outlive it is turned into a global reference.
  if (env->PushLocalFrame(8) != 0) {
    JniExceptionRaised(env);
    return nullptr;
  }
  JniOutputRoute* r = new (std::nothrow) JniOutputRoute();
  if (r) r->fVm = vm;
  if (r) r->fService = env->NewGlobalRef(service);
  if (!r || !r->fService) {
    JniExceptionRaised(env);
    delete r;
    env->PopLocalFrame(nullptr);
    return nullptr;
  }
  jclass c = env->GetObjectClass(service);
  // A method the service lacks stays null in its slot, and event() then answers 0 for it without
  // entering Java.
  for (int i = 0; i < 7; ++i) r->fEvents[i] = JniMethodOrNull(env, c, kEventNames[i][0], kEventNames[i][1]);
  jclass itemClass = env->FindClass(CVL_ITEM_CLASS);
  // A class that is not found leaves an exception pending, which must be cleared before further
  // JNI calls. The route is still built, only without an item object.
  if (env->ExceptionCheck()) env->ExceptionClear();
  r->fItemClassMissing = itemClass == nullptr;
  if (jmethodID init = JniMethodOrNull(env, itemClass, "<init>", "()V")) {
    for (int i = 0; i < SETTERS; ++i) r->fSetters[i] = JniMethodOrNull(env, itemClass, kSetterNames[i][0], kSetterNames[i][1]);
    // This single object serves every event, so a service that keeps it will see its values change
    // with the next one.
    jobject item = env->NewObject(itemClass, init);
    if (!JniExceptionRaised(env) && item) r->fItem = env->NewGlobalRef(item);
  }
  env->PopLocalFrame(nullptr);
  return r;
}

JniOutputRoute::~JniOutputRoute() {
  JniThreadEnv t(fVm);
  if (JNIEnv* env = t.get()) {
    if (fItem) env->DeleteGlobalRef(fItem);
    if (fService) env->DeleteGlobalRef(fService);
  }
}

bool JniOutputRoute::setItemInfo(JNIEnv* env, const tagXDSItemInformation* item) {
  // Without an item object the service is called with null. Without item data the object keeps the
  // values of the event before.
  if (!fItem || !item) return true;
  // The order must match the setter slots from ITERATION on: the loop below sends ints[1], the
  // level, to slot ITERATION + 1.
  const jint ints[3] = {item->iteration, item->level, item->codePage};
  if (fSetters[IS_COMPLEX]) env->CallVoidMethod(fItem, fSetters[IS_COMPLEX], static_cast<jboolean>(item->isComplex != 0));
  // Checked after each setter, because calling further Java methods with an exception pending is
  // not allowed.
  if (JniExceptionRaised(env)) return false;
  if (fSetters[IS_ATTRIBUTE])
    env->CallVoidMethod(fItem, fSetters[IS_ATTRIBUTE], static_cast<jboolean>(item->isAttribute != 0));
  if (JniExceptionRaised(env)) return false;
  if (fSetters[DATA_TYPE]) env->CallVoidMethod(fItem, fSetters[DATA_TYPE], static_cast<jbyte>(item->dataType));
  if (JniExceptionRaised(env)) return false;
  for (int i = 0; i < 3; ++i) {
    if (fSetters[ITERATION + i]) env->CallVoidMethod(fItem, fSetters[ITERATION + i], ints[i]);
    if (JniExceptionRaised(env)) return false;
  }
  if (fSetters[TYPE_NAME] && !SetText(env, fItem, fSetters[TYPE_NAME], item->typeName)) return false;
  // A null URI leaves the item object's previous URI in place.
  if (fSetters[TYPE_URI] && item->typeUri && !SetText(env, fItem, fSetters[TYPE_URI], item->typeUri)) return false;
  if (fSetters[TYPE_PREFIX] && !SetText(env, fItem, fSetters[TYPE_PREFIX], item->typePrefix)) return false;
  return true;
}

int JniOutputRoute::event(XdsOutputEvent e, const tagXDSItemInformation* item, const char* data, int length,
                          int flag) {
  // Tested first, so an event without a method needs no Java environment.
  if (!fEvents[e]) return 0;
  JniThreadEnv t(fVm);
  JNIEnv* env = t.get();
  if (!env) return -1;
  // The strings and the byte array of one event go with its frame.
  if (env->PushLocalFrame(16) != 0) {
    JniExceptionRaised(env);
    return -1;
  }
  const int rc = call(env, e, item, data, length, flag);
  env->PopLocalFrame(nullptr);
  return rc;
}

int JniOutputRoute::call(JNIEnv* env, XdsOutputEvent e, const tagXDSItemInformation* item, const char* data,
                         int length, int flag) {
  jmethodID m = fEvents[e];
  if (e == XDS_CHARACTERS) {
    // Length 0 is accepted even with null data and gives the service an empty array; a positive
    // length needs data.
    if (length < 0 || (length > 0 && !data)) return -1;
    jbyteArray bytes = env->NewByteArray(length);
    if (!bytes) {
      JniExceptionRaised(env);
      return 0;  // no array: the service is not called
    }
    if (length > 0) env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(data));
    if (JniExceptionRaised(env) || !setItemInfo(env, item)) return -1;
    const jint rc = env->CallIntMethod(fService, m, fItem, bytes, static_cast<jint>(length), static_cast<jint>(flag));
    return JniExceptionRaised(env) ? -1 : rc;
  }
  if (!setItemInfo(env, item)) return -1;
  // These two are the methods declared with a V result in kEventNames, and the JNI call must match
  // the declared return type. A change to a signature there has to be repeated here.
  if (e == XDS_END_DOCUMENT || e == XDS_END_PROLOG) {
    env->CallVoidMethod(fService, m, fItem);
    return JniExceptionRaised(env) ? -1 : 0;
  }
  const jint rc = env->CallIntMethod(fService, m, fItem);
  return JniExceptionRaised(env) ? -1 : rc;
}

void BindJavaOutput(CoreEngineOutputHandler* handler, JNIEnv* env, jobject service) {
  // The old route goes first, so the early returns below leave the handler with no Java route.
  handler->bindJava(nullptr);
  if (handler->findCardObjects() != 0) return;
  // A service passed by the caller wins; the Java object of the card's adapter is only the
  // fallback.
  jobject object = service ? service : static_cast<jobject>(qpiAsBase(handler->fAdapterObject)->GetJavaInstance());
  if (!object) return;
  JniOutputRoute* route = JniOutputRoute::Create(env, object);
  // A missing item class does not stop the binding: the notice goes to stderr and to the card's
  // detail text, and the route is bound all the same.
  if (route && route->itemClassMissing()) {
    const char* text =
        "XMLParser: the Java class " CVL_ITEM_CLASS " is not on the class path: the output service's events carry "
        "no item";
    fprintf(stderr, "%s\n", text);
    WriteDetail(handler->fExitParams, text);
  }
  handler->bindJava(route);
}
