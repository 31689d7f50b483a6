/*
 * Carries text over the JNI boundary both ways: borrowed characters of a Java string for native
 * code, and a new Java string built through UTF-16 from UTF-8.
 */
#include "xmlmodule/jni_java_string.h"

#include <vector>

#include <unicode/ustring.h>

#include "xmlmodule/exit_handles.h"

JavaString::JavaString(JNIEnv* env, jstring string)
    : fEnv(env), fString(string), fChars(nullptr), fIsCopy(JNI_FALSE), fLength(0) {
  if (!fString) return;
  fChars = fEnv->GetStringUTFChars(fString, &fIsCopy);
  if (fChars) fLength = fEnv->GetStringUTFLength(fString);
}

void JavaString::release() {
  if (fChars) fEnv->ReleaseStringUTFChars(fString, fChars);
  fChars = nullptr;
}

// Call it before release(), which sets fChars to null and so leaves no handle text to look up.
tagExitParamStruct* JavaString::ParseLong() const { return cvl::ExitBlockOfHandle(fChars); }

jstring GetJavaString(JNIEnv* env, const char* text) {
  if (!text) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // A counting pass without a buffer, so an overflow status is its normal result. For the 3 bytes
  // of "aé" units becomes 2, and the buffer below gets 3 places, one for the terminator.
  u_strFromUTF8WithSub(nullptr, 0, &units, text, -1, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return env->NewStringUTF("");
  std::vector<UChar> utf16(static_cast<size_t>(units) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), units + 1, &units, text, -1, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return env->NewStringUTF("");
  static_assert(sizeof(UChar) == sizeof(jchar));
  return env->NewString(reinterpret_cast<const jchar*>(utf16.data()), units);
}
