// The library's one log header: the tag and the four macros every file of
// the engine, the bridge, the mixer and the media layer logs through.
//
// On Android the lines go to logcat through the NDK's liblog; on the desktop
// through the stand-in in platform/android_log, which writes logcat-style
// lines to stderr (or TONEDECK_LOG_FILE) and feeds the tests' sink.
//
// Thread safety: the log functions may be called from any thread, with or
// without the engine's locks. Not async-signal-safe (the crash handler logs
// all the same, as Android's own crash reporting does).
#pragma once

#include <android/log.h>

#define LOG_TAG "NativeDecoder"

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
