// JavaString: the modified-UTF-8 characters of a Java string for the length of a native call,
// released exactly once (also when the JVM handed out its own array rather than a copy); and
// GetJavaString, a new Java string from an engine text.
#pragma once

#include <jni.h>

#include "lvx/exit_param.h"

class JavaString {
 public:
  JavaString(JNIEnv* env, jstring string);
  ~JavaString() { release(); }
  JavaString(const JavaString&) = delete;
  JavaString& operator=(const JavaString&) = delete;

  // The characters, null for a null string (or one whose characters could not be fetched).
  const char* GetPointer() const { return fChars; }
  operator const char*() const { return fChars; }
  // Bytes of the modified-UTF-8 form (GetStringUTFLength); 0 for a null string.
  jsize GetLength() const { return fLength; }
  // The exit block the text names as a handle, only while the module has it handed out (null
  // otherwise).
  tagExitParamStruct* ParseLong() const;
  // A string was given but its characters could not be had (an OutOfMemoryError is pending).
  bool Failed() const { return fString && !fChars; }
  // Gives the characters back now; later calls do nothing.
  void release();

 private:
  JNIEnv* fEnv;
  jstring fString;
  const char* fChars;
  jboolean fIsCopy;
  jsize fLength;
};

// A new local Java string of a NUL-terminated UTF-8 text, ill-formed bytes read as U+FFFD (a
// text in the JVM's modified form is never assumed); null for a null text or when the string
// cannot be made (an exception is then pending).
jstring GetJavaString(JNIEnv* env, const char* text);
