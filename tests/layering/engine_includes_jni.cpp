// Must not compile with the engine's usage requirements: the engine knows
// nothing of Java, and only the bridge sees the JNI headers.
#include <jni.h>

jint layering_probe() { return JNI_OK; }
