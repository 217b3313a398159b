/*
 * Takes a pending Java exception off the calling thread and turns it into one warning line. The
 * exception is cleared before its toString() is called, since JNI permits few calls while one is
 * pending. Whatever toString() throws in turn is cleared too, so the log then lacks a description
 * but the caller still gets true.
 */
#include "jni/java_exception.h"

#include "common/log.h"

namespace {

// The exception's toString(), as far as it can be had without leaving a new
// exception behind. Returns a local reference or null.
jstring describe(JNIEnv *env, jthrowable thrown) {
    if (thrown == nullptr) return nullptr;
    jstring description = nullptr;
    jclass throwable_class = env->FindClass("java/lang/Throwable");
    if (throwable_class != nullptr) {
        jmethodID to_string = env->GetMethodID(throwable_class, "toString", "()Ljava/lang/String;");
        if (to_string != nullptr) description = static_cast<jstring>(env->CallObjectMethod(thrown, to_string));
        // DeleteLocalRef is among the calls JNI permits with an exception pending, so it may
        // precede the check below.
        env->DeleteLocalRef(throwable_class);
    }
    // Covers the failed lookups as well as a throwing toString().
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        if (description != nullptr) env->DeleteLocalRef(description);
        return nullptr;
    }
    return description;
}

}  // namespace

bool clear_java_exception(JNIEnv *env, const char *where) {
    if (env == nullptr || !env->ExceptionCheck()) return false;
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    jstring description = describe(env, thrown);
    const char *text = description != nullptr ? env->GetStringUTFChars(description, nullptr) : nullptr;
    if (text == nullptr && env->ExceptionCheck()) env->ExceptionClear();
    LOGW("Java exception in %s cleared: %s", where ? where : "?", text ? text : "(no description)");
    if (text != nullptr) env->ReleaseStringUTFChars(description, text);
    if (description != nullptr) env->DeleteLocalRef(description);
    if (thrown != nullptr) env->DeleteLocalRef(thrown);
    return true;
}
