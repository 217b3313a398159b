// The bridge record through which any thread of the library calls back into
// Java. Written only by initNativeContext, initAudioPlayer and
// closeAudioPlayer (on Java's threads), under the bridge's record lock
// (native_decoder.cpp), which the pulls and the download thread take to read
// it; the crash handler reads it without.
#pragma once

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NativeDecoderRecord {
    JavaVM *jvm;                       // set by initNativeContext
    jobject thiz;                      // global ref, initAudioPlayer .. closeAudioPlayer; null after close
    jclass clazz;                      // that object's class, a global ref with the same lifetime
    jmethodID on_buffering_update;     // onAudioBufferingUpdate (I)V
    jmethodID on_native_crashed;       // onNativeCrashed (I)V
    jmethodID on_auto_download_complete;  // onAutoDownloadComplete (Ljava/lang/String;)V
    jmethodID on_stream_title;            // onStreamTitle (Ljava/lang/String;)V
} NativeDecoderRecord;

extern NativeDecoderRecord mNativeDecoder;

// Installs the fatal-signal handlers for the calling thread's player object.
void set_crash_report(JNIEnv *env, jobject thiz, jmethodID on_native_crashed);

// Tells the Java object that the auto download of `url` is whole: attaches
// the calling (download) thread to the VM, calls onAutoDownloadComplete and
// detaches. The bridge installs it as the engine's g_download_complete_hook.
void notify_auto_download_complete(const char *url);
// The same for each new title of a stream: onStreamTitle(title). The
// engine's g_stream_title_hook.
void notify_stream_title(const char *title);

// The engine's pull (tonedeck::pull_pcm, player/player.h) with its progress
// told to Java: decodes up to min(size, capacity) bytes of 16-bit PCM into
// `dest`, then calls `progress` (a void (I)V method of `obj`) with each fill
// percentage, no engine lock held. With a null env, object or method id
// nothing is told. Returns what the pull returns.
int get_audio_buf(JNIEnv *env, jobject obj, jmethodID progress, int size, uint8_t *dest, int capacity);

#ifdef __cplusplus
}
#endif
