// Clearing an exception that a call into Java left pending. Every call of the
// bridge into Java is followed by this check, so that a throwing listener
// never leaves the thread with a pending exception in native code.
//
// Thread safety: uses only the given thread's JNIEnv; no lock.
#pragma once

#include <jni.h>

// Clears and logs (warn) a pending exception, naming `where`. Returns true
// when there was one.
bool clear_java_exception(JNIEnv *env, const char *where);
