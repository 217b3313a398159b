// Desktop stand-in for the NDK's <android/log.h>: the same priority constants
// and the two calls the library uses. An Android build uses the NDK header and
// the system liblog instead; nothing here is compiled there.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Desktop only. Every line, whatever TONEDECK_LOG lets through to stderr, is
// also handed to the sink, if one is set: tests use it to check the library's
// messages.
// The sink runs on the logging thread and must not log itself.
typedef void (*android_log_sink)(int prio, const char *tag, const char *text);
void android_log_set_sink(android_log_sink sink);

#ifdef __cplusplus
}
#endif
