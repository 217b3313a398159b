// The native methods of fm.lurok.ffmpegdecoder.NativeDecoder. Each one checks
// the init flag, borrows Java's strings or arrays for the length of the call
// and forwards to one engine operation; the engine locks as player.h says.
//
// Any Java thread may call any method. initAudioPlayer, openInput and
// closeAudioPlayer hold the engine's session lock (player/session_lock.h)
// around their own part too, so that the record of the Java object and the
// engine's session change together; g_record_mutex lets the threads that only
// call back (a pull, the download thread) take their own reference to the
// object, which a close on another thread cannot pull away.
//
// Strings reach the engine as standard UTF-8, converted here from Java's
// UTF-16, and go back to Java the same way, so that every path names the file
// the user sees and every URL reaches Java as it was opened (java_strings.h).
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/atomic_word.h"
#include "jni/java_exception.h"
#include "common/log.h"
#include "common/url_text.h"
#include "jni/java_strings.h"
#include "jni/native_decoder.h"
#include "mix/scrambler.h"
#include "player/player.h"
#include "player/session_lock.h"

#define JNI_METHOD(ret, name) extern "C" JNIEXPORT ret JNICALL Java_fm_lurok_ffmpegdecoder_NativeDecoder_##name

extern "C" {
// g_record_mutex: written by initNativeContext, and by initAudioPlayer and
// closeAudioPlayer (which also hold the session lock); read under it by the
// pulls and the download thread, and without it by the crash handler.
NativeDecoderRecord mNativeDecoder = {};
}

using tonedeck::relaxed_load;
using tonedeck::relaxed_store;

namespace {

// Guards mNativeDecoder. Held for a few JNI calls at most, never across a
// call into Java or into the engine; taken after the session lock.
std::mutex g_record_mutex;

constexpr int kNullString = OPEN_ERR_NO_DECODER;  // openInput with a null string; mixAudio's is MIX_ERR_NULL
constexpr int kGuardFailed = PCM_ERR_NOT_READY;

// Logs the guard failure; true when the player may be used.
bool player_ready() {
    if (relaxed_load(g_player_inited) != 0) return true;
    tonedeck::log_not_initialed();
    return false;
}

// Java's string as standard UTF-8 for the length of one call, made from its
// UTF-16 (see java_strings.h). Empty when the string is null, holds U+0000
// (no path can) or a lone surrogate half, or the VM could not give its
// characters (an exception, cleared here).
class Utf8Chars {
public:
    Utf8Chars(JNIEnv *env, jstring s) {
        if (s == nullptr) return;
        const jsize length = env->GetStringLength(s);
        const jchar *chars = env->GetStringChars(s, nullptr);
        if (chars == nullptr) {
            clear_java_exception(env, "GetStringChars");
            return;
        }
        ok_ = tonedeck::utf16_to_utf8(chars, length, &utf8_);
        env->ReleaseStringChars(s, chars);
    }

    const char *get() const { return ok_ ? utf8_.c_str() : nullptr; }
    explicit operator bool() const { return ok_; }
    // Byte length of the UTF-8 form, without the terminator.
    int length_bytes() const { return static_cast<int>(utf8_.size()); }

private:
    std::string utf8_;
    bool ok_ = false;
};

// The PCM of one pull is decoded here and then copied into the Java array's
// first `size` bytes only: the bytes past the request belong to the caller
// (the free room of a ring buffer, say), which a copy-back of the whole
// array from GetByteArrayElements would overwrite. One per thread, so that a
// pull allocates nothing once its size has been seen.
thread_local std::vector<uint8_t> t_pull_bytes;

// A Java object that lacks a callback makes GetMethodID throw; the id stays
// null (the callers skip null ids) and the exception must not stay pending.
jmethodID callback_id(JNIEnv *env, jclass clazz, const char *name, const char *signature) {
    jmethodID id = env->GetMethodID(clazz, name, signature);
    if (id == nullptr) {
        clear_java_exception(env, "GetMethodID");
        LOGE("callback %s%s not found, it will not be called", name, signature);
    }
    return id;
}

// Drops the references that initAudioPlayer took. The fields are cleared so
// that the download thread sees no object rather than a stale one, and a
// second close deletes nothing twice. g_record_mutex held.
void forget_java_object(JNIEnv *env) {
    jobject thiz = mNativeDecoder.thiz;
    jclass clazz = mNativeDecoder.clazz;
    mNativeDecoder.thiz = nullptr;
    mNativeDecoder.clazz = nullptr;
    if (thiz != nullptr) env->DeleteGlobalRef(thiz);
    if (clazz != nullptr) env->DeleteGlobalRef(clazz);
}

// Makes THIZ the object that hears the callbacks, in place of the one before
// (a second init without a close would otherwise leak it). The record
// outlives this call, so the class is kept as a global reference too; a local
// one would be dead once we return to Java.
void remember_java_object(JNIEnv *env, jobject thiz) {
    std::lock_guard<std::mutex> record(g_record_mutex);
    forget_java_object(env);
    mNativeDecoder.thiz = env->NewGlobalRef(thiz);
    jclass local_class = env->GetObjectClass(mNativeDecoder.thiz);
    mNativeDecoder.clazz = static_cast<jclass>(env->NewGlobalRef(local_class));
    env->DeleteLocalRef(local_class);
    mNativeDecoder.on_buffering_update = callback_id(env, mNativeDecoder.clazz, "onAudioBufferingUpdate", "(I)V");
    mNativeDecoder.on_native_crashed = callback_id(env, mNativeDecoder.clazz, "onNativeCrashed", "(I)V");
    mNativeDecoder.on_auto_download_complete =
        callback_id(env, mNativeDecoder.clazz, "onAutoDownloadComplete", "(Ljava/lang/String;)V");
    mNativeDecoder.on_stream_title = callback_id(env, mNativeDecoder.clazz, "onStreamTitle", "(Ljava/lang/String;)V");
}

// The object that hears the callbacks, as a local reference of the calling
// thread, with the id of one of its callbacks; empty when there is no object
// or no such callback. A close on another thread may delete the record's
// global reference meanwhile, but not this one.
class CallbackTarget {
public:
    CallbackTarget(JNIEnv *env, jmethodID NativeDecoderRecord::*callback) : env_(env) {
        std::lock_guard<std::mutex> record(g_record_mutex);
        if (mNativeDecoder.thiz == nullptr || mNativeDecoder.*callback == nullptr) return;
        object_ = env_->NewLocalRef(mNativeDecoder.thiz);
        method_ = mNativeDecoder.*callback;
    }
    ~CallbackTarget() {
        if (object_ != nullptr) env_->DeleteLocalRef(object_);
    }
    CallbackTarget(const CallbackTarget &) = delete;
    CallbackTarget &operator=(const CallbackTarget &) = delete;

    explicit operator bool() const { return object_ != nullptr; }
    jobject object() const { return object_; }
    jmethodID method() const { return object_ != nullptr ? method_ : nullptr; }

private:
    JNIEnv *env_;
    jobject object_ = nullptr;
    jmethodID method_ = nullptr;
};

}  // namespace

namespace {

// Calls the Java object's CALLBACK (NAME) with TEXT on the calling thread
// (a download thread), attached to the VM for the call. WHAT names the
// news when nobody listens.
void tell_java(jmethodID NativeDecoderRecord::*callback, const char *name, const char *text, const char *what) {
    JavaVM *vm = nullptr;
    bool listening = false;
    {
        std::lock_guard<std::mutex> record(g_record_mutex);
        vm = mNativeDecoder.jvm;
        listening = mNativeDecoder.thiz != nullptr && mNativeDecoder.*callback != nullptr;
    }
    if (vm == nullptr || !listening) {
        LOGW("no Java listener for %s", what);
        return;
    }
    JNIEnv *env = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK || env == nullptr) {
        LOGE("AttachCurrentThread() failed");
        return;
    }
    {
        // A close on another thread may have come in between: then nobody hears it.
        const CallbackTarget target(env, callback);
        // From UTF-16: the text is standard UTF-8, which NewStringUTF would
        // read as JNI's modified form (an emoji in it arrives garbled, and cut).
        jstring jtext = target ? tonedeck::new_java_string(env, text) : nullptr;
        if (jtext != nullptr) {
            if (callback == &NativeDecoderRecord::on_auto_download_complete)
                LOGI("notify_auto_download_success. filepath = %s", tonedeck::url_for_log(text).c_str());
            env->CallVoidMethod(target.object(), target.method(), jtext);
            clear_java_exception(env, name);
            env->DeleteLocalRef(jtext);
        }
    }
    if (vm->DetachCurrentThread() != JNI_OK) LOGE("DetachCurrentThread() failed");
}

}  // namespace

extern "C" void notify_auto_download_complete(const char *url) {
    tell_java(&NativeDecoderRecord::on_auto_download_complete, "onAutoDownloadComplete", url,
              "the finished auto download");
}

extern "C" void notify_stream_title(const char *title) {
    tell_java(&NativeDecoderRecord::on_stream_title, "onStreamTitle", title, "the stream's title");
}

JNI_METHOD(jint, initNativeContext)(JNIEnv *env, jobject) {
    LOGI("Native Decode v2.3 (2013-8-29)");
    // The engine reports a finished auto download through this hook; it has
    // no business with Java itself.
    relaxed_store(g_download_complete_hook, &notify_auto_download_complete);
    relaxed_store(g_stream_title_hook, &notify_stream_title);
    std::lock_guard<std::mutex> record(g_record_mutex);
    return env->GetJavaVM(&mNativeDecoder.jvm);
}

// An init closes what is open, as a close would: an open that waits on the
// network on another thread gives up.
JNI_METHOD(jint, initAudioPlayer)(JNIEnv *env, jobject thiz) {
    const tonedeck::SessionLock session(tonedeck::SessionCall::kClose);
    remember_java_object(env, thiz);
    // Only this thread and the session calls write the record.
    set_crash_report(env, mNativeDecoder.thiz, mNativeDecoder.on_native_crashed);
    relaxed_store(g_download_complete_hook, &notify_auto_download_complete);
    relaxed_store(g_stream_title_hook, &notify_stream_title);

    int ret = tonedeck::init_locked();
    if (ret == INIT_OK) relaxed_store(g_player_inited, 1);
    return ret;
}

JNI_METHOD(jint, openInput)(JNIEnv *env, jobject, jstring path, jint auto_download) {
    if (path == nullptr) {
        LOGE("open input path null!");
        return kNullString;
    }
    Utf8Chars chars(env, path);
    if (!chars) {
        LOGE("open input path cannot be converted");
        return kNullString;
    }
    int ret = OPEN_ERR_INPUT;
    {
        const tonedeck::SessionLock session(tonedeck::SessionCall::kOpen);
        // Nothing is opened that closeAudioPlayer would not release.
        if (player_ready()) ret = tonedeck::open_locked(chars.get(), auto_download);
    }
    if (ret != OPEN_OK) LOGD("openInput result %d: %s", ret, result_text(RESULT_OF_OPEN, ret));
    return ret;
}

// Holds no session lock: it returns at once, whatever the playing track's
// open or close is doing.
JNI_METHOD(jint, prepareNext)(JNIEnv *env, jobject, jstring path, jint auto_download, jstring cache_path) {
    if (!player_ready()) return kGuardFailed;
    if (path == nullptr) {
        LOGE("prepareNext path null!");
        return kNullString;
    }
    Utf8Chars chars(env, path);
    Utf8Chars cache_chars(env, cache_path);
    if (!chars || (cache_path != nullptr && !cache_chars)) {
        LOGE("prepareNext path cannot be converted");
        return kNullString;
    }
    const int ret = prepare_next(chars.get(), auto_download, cache_chars.get());
    if (ret != OPEN_OK) LOGD("prepareNext result %d: %s", ret, result_text(RESULT_OF_OPEN, ret));
    return ret;
}

JNI_METHOD(void, cancelNext)(JNIEnv *, jobject) { cancel_next(); }

JNI_METHOD(void, stopImmediately)(JNIEnv *, jobject) { stop_immediately(); }

JNI_METHOD(jboolean, isInited)(JNIEnv *, jobject) { return static_cast<jboolean>(relaxed_load(g_player_inited) & 0xff); }

extern "C" int get_audio_buf(JNIEnv *env, jobject obj, jmethodID progress, int size, uint8_t *dest, int capacity) {
    const bool tells_java = env != nullptr && obj != nullptr && progress != nullptr;
    // Reused by the pulls of one thread, so that a pull allocates nothing
    // once it has run.
    thread_local tonedeck::PullReport report;
    report.percents.clear();
    const int result = tonedeck::pull_pcm(size, dest, capacity, tells_java ? &report : nullptr);
    for (const int percent : report.percents) {
        env->CallVoidMethod(obj, progress, static_cast<jint>(percent));
        clear_java_exception(env, "onAudioBufferingUpdate");
    }
    return result;
}

JNI_METHOD(jint, getAudioBuf)(JNIEnv *env, jobject, jbyteArray buffer, jint size) {
    if (!player_ready()) return kGuardFailed;
    if (buffer == nullptr) {
        LOGE("audioBuffer address is NULL");
        return kGuardFailed;
    }
    const jsize array_bytes = env->GetArrayLength(buffer);
    // Never more than the array holds, and nothing written past the request.
    int request_bytes = size;
    if (request_bytes > array_bytes) {
        LOGD("getAudioBuf size %d clamped to the buffer's %d bytes", size, static_cast<int>(array_bytes));
        request_bytes = array_bytes;
    }

    const CallbackTarget progress(env, &NativeDecoderRecord::on_buffering_update);
    if (progress) {
        env->CallVoidMethod(progress.object(), progress.method(), 0);
        clear_java_exception(env, "onAudioBufferingUpdate");
    }
    if (request_bytes <= 0) return 0;
    if (t_pull_bytes.size() < static_cast<size_t>(request_bytes)) t_pull_bytes.resize(static_cast<size_t>(request_bytes));

    const int result = get_audio_buf(env, progress.object(), progress.method(), request_bytes, t_pull_bytes.data(),
                                     request_bytes);
    // The bytes of the request past what was decoded are zero.
    const int written = result > 0 ? result : 0;
    std::memset(t_pull_bytes.data() + written, 0, static_cast<size_t>(request_bytes - written));
    env->SetByteArrayRegion(buffer, 0, request_bytes, reinterpret_cast<const jbyte *>(t_pull_bytes.data()));
    clear_java_exception(env, "SetByteArrayRegion");
    return result;
}

JNI_METHOD(void, seekTo)(JNIEnv *, jobject, jint position_us) {
    if (!player_ready()) return;
    seek_to(position_us);
}

JNI_METHOD(void, seekToMicros)(JNIEnv *, jobject, jlong position_us) {
    if (!player_ready()) return;
    seek_to_us(static_cast<int64_t>(position_us));
}

JNI_METHOD(jint, getSamplerate)(JNIEnv *, jobject) { return player_ready() ? get_samplerate() : kGuardFailed; }

JNI_METHOD(jint, getChannel)(JNIEnv *, jobject) { return player_ready() ? get_channel() : kGuardFailed; }

JNI_METHOD(jint, getAudioFormat)(JNIEnv *, jobject) { return player_ready() ? get_audioformat() : kGuardFailed; }

JNI_METHOD(jlong, getDuration)(JNIEnv *, jobject) {
    return player_ready() ? static_cast<jlong>(get_duration()) : static_cast<jlong>(-1);
}

JNI_METHOD(jdouble, getCurrentPosition)(JNIEnv *, jobject) {
    return player_ready() ? get_current_position() : -1.0;
}

JNI_METHOD(jint, getCachePercent)(JNIEnv *, jobject) { return player_ready() ? get_cache_percent() : kGuardFailed; }

JNI_METHOD(jobjectArray, getStationInfo)(JNIEnv *env, jobject) {
    if (!player_ready()) return nullptr;
    char name[512] = {0};
    char genre[512] = {0};
    if (get_station_info(name, sizeof name, genre, sizeof genre) == 0) return nullptr;
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) {
        clear_java_exception(env, "FindClass");
        return nullptr;
    }
    jobjectArray out = env->NewObjectArray(2, string_class, nullptr);
    env->DeleteLocalRef(string_class);
    if (out == nullptr) {
        clear_java_exception(env, "NewObjectArray");
        return nullptr;
    }
    const char *texts[] = {name, genre};
    for (jsize i = 0; i < 2; i++) {
        jstring s = tonedeck::new_java_string(env, texts[i]);
        if (s == nullptr) continue;
        env->SetObjectArrayElement(out, i, s);
        env->DeleteLocalRef(s);
    }
    return out;
}

JNI_METHOD(jobjectArray, getMetadata)(JNIEnv *env, jobject) {
    if (!player_ready()) return nullptr;
    const std::vector<std::pair<std::string, std::string>> tags = tonedeck::track_tags();
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) {
        clear_java_exception(env, "FindClass");
        return nullptr;
    }
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(tags.size() * 2), string_class, nullptr);
    env->DeleteLocalRef(string_class);
    if (out == nullptr) {
        clear_java_exception(env, "NewObjectArray");
        return nullptr;
    }
    jsize at = 0;
    for (const auto &[key, value] : tags) {
        for (const std::string *text : {&key, &value}) {
            jstring s = tonedeck::new_java_string(env, text->c_str());
            if (s != nullptr) {
                env->SetObjectArrayElement(out, at, s);
                env->DeleteLocalRef(s);
            }
            at++;
        }
    }
    return out;
}

JNI_METHOD(jbyteArray, getCoverArt)(JNIEnv *env, jobject) {
    if (!player_ready()) return nullptr;
    const std::vector<uint8_t> cover = tonedeck::track_cover();
    if (cover.empty()) return nullptr;
    jbyteArray out = env->NewByteArray(static_cast<jsize>(cover.size()));
    if (out == nullptr) {
        clear_java_exception(env, "NewByteArray");
        return nullptr;
    }
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(cover.size()), reinterpret_cast<const jbyte *>(cover.data()));
    return out;
}

JNI_METHOD(jlongArray, getBufferedRanges)(JNIEnv *env, jobject) {
    if (!player_ready()) return nullptr;
    const std::vector<std::pair<int64_t, int64_t>> ranges = tonedeck::buffered_ranges();
    std::vector<jlong> flat;
    for (const auto &[start, end] : ranges) {
        flat.push_back(static_cast<jlong>(start));
        flat.push_back(static_cast<jlong>(end));
    }
    jlongArray out = env->NewLongArray(static_cast<jsize>(flat.size()));
    if (out == nullptr) {
        clear_java_exception(env, "NewLongArray");
        return nullptr;
    }
    env->SetLongArrayRegion(out, 0, static_cast<jsize>(flat.size()), flat.data());
    return out;
}

JNI_METHOD(jint, isDownloadOver)(JNIEnv *, jobject) { return player_ready() ? is_download_over() : kGuardFailed; }

// Never waits behind an open that waits on the network on another thread:
// that open gives up.
JNI_METHOD(void, closeAudioPlayer)(JNIEnv *env, jobject) {
    const tonedeck::SessionLock session(tonedeck::SessionCall::kClose);
    if (relaxed_load(g_player_inited) == 1) {
        tonedeck::close_locked();
        relaxed_store(g_player_inited, 0);
    }
    std::lock_guard<std::mutex> record(g_record_mutex);
    forget_java_object(env);
}

JNI_METHOD(jint, mixAudio)(JNIEnv *env, jobject, jstring source, jstring target) {
    if (source == nullptr || target == nullptr) {
        LOGE("mix audio path null!");
        return MIX_ERR_NULL;
    }
    Utf8Chars source_chars(env, source);
    Utf8Chars target_chars(env, target);
    if (!source_chars || !target_chars) {
        LOGE("mix audio path cannot be converted");
        return MIX_ERR_NULL;
    }
    LOGI("mix audio: %s --> %s", source_chars.get(), target_chars.get());
    int ret = audio_handle(source_chars.get(), target_chars.get());
    LOGD("mixAudio result %d: %s", ret, result_text(RESULT_OF_MIX, ret));
    return ret;
}

JNI_METHOD(void, setAutoDownloadCachePath)(JNIEnv *env, jobject, jstring path) {
    if (path == nullptr) {
        LOGW("auto download cache path null!");
        return;
    }
    Utf8Chars chars(env, path);
    if (!chars) {
        LOGW("auto download cache path cannot be converted");
        return;
    }
    LOGI("auto download cache path is %s", chars.get());
    // The whole byte length: the engine refuses what it cannot hold rather
    // than keep a cut path.
    set_auto_download_cache_path(chars.get(), chars.length_bytes());
}

JNI_METHOD(jstring, resultText)(JNIEnv *env, jclass, jint operation, jint code) {
    jstring text = env->NewStringUTF(result_text(static_cast<ResultOperation>(operation), code));
    clear_java_exception(env, "resultText");
    return text;
}
