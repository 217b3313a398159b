/*
 * Drives the player library through a JVM created inside the test process and compares what it
 * plays and saves with what a test server served. Player forwards session calls to the one Java
 * object, which calls the decoder over JNI; PCM and packets are read straight from the engine's C
 * functions. Callbacks return through two native methods that append to lists under one mutex, and
 * a new Player empties those lists, so notices must be read before the next one is made.
 * play_uncut records a reference run and expect_as_uncut holds a later run against it. main must
 * set the environment before the first open.
 */
#include "online_support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "player/player.h"
#include "soundmill/test_hooks.h"
#include "tests/support/embedded_jvm.h"

namespace online_test {

namespace {

// Guards both lists below: callbacks may append from a library thread while a test reads from its
// own.
std::mutex g_notices_mutex;
std::vector<Notice> g_notices;  // g_notices_mutex

// Bound to onAutoDownloadComplete by the Java constructor, so the parameters must match the
// descriptor given there. A null URL is still recorded, as an empty string, which keeps the number
// of notices equal to the number of calls.
void JNICALL record_notice(JNIEnv *env, jobject, jstring url) {
    Notice n;
    if (url != nullptr) {
        const char *chars = env->GetStringUTFChars(url, nullptr);
        if (chars != nullptr) {
            n.url = chars;
            // n.url holds its own copy by now; the JVM's buffer must not be touched after this.
            env->ReleaseStringUTFChars(url, chars);
        }
    }
    // The download thread stores its own id before it reads anything.
    n.on_download_thread = pthread_equal(pthread_self(), g_download_tid) != 0;
    // Taken after the JNI calls are done, so the lock is not held while calling into the JVM.
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    g_notices.push_back(std::move(n));
}

std::vector<std::string> g_titles;  // g_notices_mutex

// The counterpart for onStreamTitle. A null title is stored as an empty string, so stream_titles()
// keeps one entry per call, in order.
void JNICALL record_title(JNIEnv *env, jobject, jstring title) {
    std::string text;
    if (title != nullptr) {
        const char *chars = env->GetStringUTFChars(title, nullptr);
        if (chars != nullptr) {
            text = chars;
            env->ReleaseStringUTFChars(title, chars);
        }
    }
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    g_titles.push_back(std::move(text));
}

// Ends the whole process instead of failing one test. check() comes here too, so an unexpected
// Java exception in a later call also stops the run.
[[noreturn]] void java_setup_failed(const char *what) {
    std::fprintf(stderr, "online tests: cannot set up the JVM: %s\n", what);
    std::abort();
}

}  // namespace

const char *scheme_name(Scheme scheme) { return scheme == Scheme::kHttps ? "Https" : "Http"; }

std::string scheme_prefix(Scheme scheme) { return scheme == Scheme::kHttps ? "https://" : "http://"; }

// GoogleTest finds this by argument-dependent lookup and prints the scheme's name for a parameter
// instead of its raw value.
void PrintTo(Scheme scheme, std::ostream *os) { *os << scheme_name(scheme); }

std::optional<tdtest::TlsIdentity> tls_for(Scheme scheme) {
    if (scheme == Scheme::kHttp) return std::nullopt;
    return tdtest::test_pki().server;
}

// Returns a copy made under the lock, so a caller can walk it while callbacks go on appending.
std::vector<Notice> notices() {
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    return g_notices;
}

// Both lists are emptied under one lock, so no reader sees one cleared and the other still full.
void clear_notices() {
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    g_notices.clear();
    g_titles.clear();
}

std::vector<std::string> stream_titles() {
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    return g_titles;
}

// ---------------------------------------------------------------- the JVM

Java &Java::get() {
    // The language runs this initialiser once even if threads race for it. The thread that runs it
    // becomes owner_, and env_ belongs to that thread alone.
    static Java *java = new Java();  // never destroyed: the JVM outlives the tests
    return *java;
}

// owner_ is set before the body because check() and method() reach the JVM through env(), which
// compares the calling thread with it. The natives are registered before the decoder gets the
// listener, so a callback cannot meet an unbound method.
Java::Java() : owner_(pthread_self()) {
    std::vector<std::string> options = {
        std::string("-Djava.class.path=") + ONLINE_CLASS_PATH,
        std::string("-Dtonedeck.library.path=") + TONEDECK_LIBRARY,
        // Misuse of JNI by the library (a call with an exception pending, a
        // stale reference) is reported on stdout, which ctest watches.
        "-Xcheck:jni",
        "-Xmx64m",
        "-XX:+UseSerialGC",
        "-XX:-CreateCoredumpOnCrash",
    };
    if (!tdtest::create_java_vm(std::move(options), &vm_, &env_)) java_setup_failed("JNI_CreateJavaVM");

    jclass events = env_->FindClass("fm/lurok/tonedeck/online/DownloadEvents");
    check("DownloadEvents");
    // JNINativeMethod declares its strings as plain char pointers, hence the casts. Each
    // descriptor means one String argument and no result.
    JNINativeMethod record[] = {
        {const_cast<char *>("onAutoDownloadComplete"), const_cast<char *>("(Ljava/lang/String;)V"),
         reinterpret_cast<void *>(record_notice)},
        {const_cast<char *>("onStreamTitle"), const_cast<char *>("(Ljava/lang/String;)V"),
         reinterpret_cast<void *>(record_title)},
    };
    // The count must follow the length of the array above.
    if (env_->RegisterNatives(events, record, 2) != JNI_OK) java_setup_failed("RegisterNatives");
    jobject listener = env_->NewObject(events, env_->GetMethodID(events, "<init>", "()V"));
    check("new DownloadEvents");

    // Loading the class loads the library named by tonedeck.library.path.
    jclass decoder_class = env_->FindClass("fm/lurok/ffmpegdecoder/NativeDecoder");
    check("NativeDecoder");
    // A local reference is valid only on the thread that made it. class_ and decoder_ are used
    // from other threads as well, so both are kept as global references.
    class_ = static_cast<jclass>(env_->NewGlobalRef(decoder_class));
    jobject decoder = env_->NewObject(class_, env_->GetMethodID(class_, "<init>", "()V"));
    check("new NativeDecoder");
    decoder_ = env_->NewGlobalRef(decoder);
    // method() looks names up in class_, so it can be used only once class_ has been set.
    env_->CallVoidMethod(decoder_, method("setListener", "(Lfm/lurok/ffmpegdecoder/NativeDecoder$Listener;)V"),
                         listener);
    check("setListener");
    // Zero is success here, whereas initAudioPlayer reports success with 1, as Player expects.
    if (env_->CallIntMethod(decoder_, method("initNativeContext", "()I")) != 0) java_setup_failed("initNativeContext");
    check("initNativeContext");
    // This thread did not enter from Java, so no returning native frame would release these
    // references; they would stay until it detached.
    env_->DeleteLocalRef(listener);
    env_->DeleteLocalRef(decoder);
    env_->DeleteLocalRef(decoder_class);
    env_->DeleteLocalRef(events);
}

// A failed lookup leaves a Java exception pending, and further JNI calls are not allowed in that
// state, so a wrong name or descriptor aborts with the name instead of returning null.
jmethodID Java::method(const char *name, const char *signature) {
    jmethodID id = env()->GetMethodID(class_, name, signature);
    if (id == nullptr) java_setup_failed(name);
    return id;
}

// A JNIEnv may be used only on its own thread. The owner gets the one from JVM creation; any other
// thread gets its own, kept in thread-local storage.
JNIEnv *Java::env() {
    if (pthread_equal(pthread_self(), owner_)) return env_;
    // Another thread of the test: attached on its first call, detached when
    // it ends, as an app's own threads are.
    struct Attached {
        JavaVM *vm = nullptr;
        JNIEnv *env = nullptr;
        ~Attached() {
            if (env != nullptr) vm->DetachCurrentThread();
        }
    };
    // One per thread: later calls reuse the attachment, and the destructor detaches when the
    // thread exits. A thread that exits while still attached would break JNI's rules.
    thread_local Attached attached;
    if (attached.env == nullptr) {
        if (vm_->AttachCurrentThread(reinterpret_cast<void **>(&attached.env), nullptr) != JNI_OK)
            java_setup_failed("AttachCurrentThread");
        attached.vm = vm_;
    }
    return attached.env;
}

// Belongs right after each call into Java, before another JNI call is made with an exception
// pending. ExceptionDescribe prints the Java stack trace before the process aborts.
void Java::check(const char *what) {
    JNIEnv *e = env();
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        java_setup_failed(what);
    }
}

int Java::init_audio_player() {
    jint r = env()->CallIntMethod(decoder_, method("initAudioPlayer", "()I"));
    check("initAudioPlayer");
    return r;
}

void Java::set_auto_download_cache_path(const std::string &path) {
    jstring s = env()->NewStringUTF(path.c_str());
    env()->CallVoidMethod(decoder_, method("setAutoDownloadCachePath", "(Ljava/lang/String;)V"), s);
    check("setAutoDownloadCachePath");
    // A test thread has no Java frame to clean up after it, so each wrapper deletes its own local
    // references; otherwise repeated calls would pile them up.
    env()->DeleteLocalRef(s);
}

int Java::open_input(const std::string &path, int auto_download) {
    jstring s = env()->NewStringUTF(path.c_str());
    jint r = env()->CallIntMethod(decoder_, method("openInput", "(Ljava/lang/String;I)I"), s,
                                 static_cast<jint>(auto_download));
    check("openInput");
    env()->DeleteLocalRef(s);
    return r;
}

int Java::prepare_next(const std::string &path, int auto_download, const std::string &cache_path) {
    jstring s = env()->NewStringUTF(path.c_str());
    jstring c = env()->NewStringUTF(cache_path.c_str());
    // The descriptor fixes the argument order: path, integer, cache path. Swapping the two strings
    // would still compile.
    jint r = env()->CallIntMethod(decoder_, method("prepareNext", "(Ljava/lang/String;ILjava/lang/String;)I"), s,
                                 static_cast<jint>(auto_download), c);
    check("prepareNext");
    env()->DeleteLocalRef(c);
    env()->DeleteLocalRef(s);
    return r;
}

void Java::cancel_next() {
    env()->CallVoidMethod(decoder_, method("cancelNext", "()V"));
    check("cancelNext");
}

// NAME serves both for the lookup and for the failure message. A null array and an empty one both
// give an empty vector.
std::vector<std::string> Java::strings(const char *name) {
    auto *array = static_cast<jobjectArray>(env()->CallObjectMethod(decoder_, method(name, "()[Ljava/lang/String;")));
    check(name);
    std::vector<std::string> out;
    if (array == nullptr) return out;
    for (jsize i = 0; i < env()->GetArrayLength(array); i++) {
        auto *s = static_cast<jstring>(env()->GetObjectArrayElement(array, i));
        const char *chars = s != nullptr ? env()->GetStringUTFChars(s, nullptr) : nullptr;
        // A null element becomes an empty string instead of being dropped, so positions stay
        // aligned for get_metadata, which reads the array in pairs.
        out.push_back(chars != nullptr ? chars : "");
        if (chars != nullptr) env()->ReleaseStringUTFChars(s, chars);
        // Released inside the loop, so the number of live local references does not grow with the
        // array's length.
        if (s != nullptr) env()->DeleteLocalRef(s);
    }
    env()->DeleteLocalRef(array);
    return out;
}

std::vector<std::string> Java::get_station_info() {
    return strings("getStationInfo");
}

std::vector<std::pair<std::string, std::string>> Java::get_metadata() {
    const std::vector<std::string> texts = strings("getMetadata");
    std::vector<std::pair<std::string, std::string>> out;
    // Testing i + 1 drops an unpaired last string and avoids the unsigned wrap that size() - 1
    // would give on an empty list. Five strings give pairs (0,1) and (2,3), and the fifth is left
    // out.
    for (size_t i = 0; i + 1 < texts.size(); i += 2) out.emplace_back(texts[i], texts[i + 1]);
    return out;
}

std::vector<uint8_t> Java::get_cover_art() {
    auto *array = static_cast<jbyteArray>(env()->CallObjectMethod(decoder_, method("getCoverArt", "()[B")));
    check("getCoverArt");
    std::vector<uint8_t> out;
    if (array == nullptr) return out;
    // The region copy writes straight into the vector's storage, so it must have its full size
    // first. Null and zero-length art both end up as an empty vector.
    out.resize(static_cast<size_t>(env()->GetArrayLength(array)));
    env()->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte *>(out.data()));
    env()->DeleteLocalRef(array);
    return out;
}

std::vector<std::pair<int64_t, int64_t>> Java::get_buffered_ranges() {
    auto *array = static_cast<jlongArray>(env()->CallObjectMethod(decoder_, method("getBufferedRanges", "()[J")));
    check("getBufferedRanges");
    std::vector<std::pair<int64_t, int64_t>> out;
    if (array == nullptr) return out;
    std::vector<jlong> flat(static_cast<size_t>(env()->GetArrayLength(array)));
    env()->GetLongArrayRegion(array, 0, static_cast<jsize>(flat.size()), flat.data());
    env()->DeleteLocalRef(array);
    // The flat array alternates the two values of each pair: {0, 100, 250, 400} becomes (0,100)
    // and (250,400).
    for (size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
    return out;
}

void Java::stop_immediately() {
    env()->CallVoidMethod(decoder_, method("stopImmediately", "()V"));
    check("stopImmediately");
}

int Java::get_cache_percent() {
    jint r = env()->CallIntMethod(decoder_, method("getCachePercent", "()I"));
    check("getCachePercent");
    return r;
}

// Goes through the Java method; Player asks the engine's C function of the same name directly.
int Java::is_download_over() {
    jint r = env()->CallIntMethod(decoder_, method("isDownloadOver", "()I"));
    check("isDownloadOver");
    return r;
}

// BUFFER must already have the wanted size, since its length is both the Java array's length and
// the size passed to the decoder. It is never resized here; the result is returned as it came.
int Java::get_audio_buf(std::vector<uint8_t> *buffer) {
    JNIEnv *e = env();
    const auto size = static_cast<jsize>(buffer->size());
    jbyteArray array = e->NewByteArray(size);
    check("NewByteArray");
    jint r = e->CallIntMethod(decoder_, method("getAudioBuf", "([BI)I"), array, size);
    check("getAudioBuf");
    // Copies the whole array whatever the result was. A new Java array starts zeroed, so bytes the
    // decoder did not write replace BUFFER's old contents with zeros.
    e->GetByteArrayRegion(array, 0, size, reinterpret_cast<jbyte *>(buffer->data()));
    e->DeleteLocalRef(array);
    return r;
}

void Java::close_audio_player() {
    env()->CallVoidMethod(decoder_, method("closeAudioPlayer", "()V"));
    check("closeAudioPlayer");
}

// ---------------------------------------------------------------- the player

Player::Player() {
    // Cleared before the player starts, so the notices and titles counted later belong to this
    // session. open() and renew() do not clear them.
    clear_notices();
    EXPECT_EQ(Java::get().init_audio_player(), 1);
}

// close() does nothing the second time, so a test may close early and still let this run.
Player::~Player() { close(); }

void Player::set_cache_path(const std::string &path) { Java::get().set_auto_download_cache_path(path); }

int Player::open(const std::string &url, int auto_download) {
    // download_ended() searches this log for the thread's start and end lines. Lines left from an
    // earlier open would make the new download look finished at once.
    log_.clear();
    return Java::get().open_input(url, auto_download);
}

void Player::renew() {
    Java::get().close_audio_player();
    EXPECT_EQ(Java::get().init_audio_player(), 1);
    // Set again so that the destructor closes the new session even if close() had been called
    // before.
    open_ = true;
}

void Player::close() {
    if (!open_) return;
    open_ = false;
    Java::get().close_audio_player();
}

// Ended means either that the engine reports the download as over or that the log shows the
// thread's start followed by its end. The second test depends on the exact wording of those two
// log lines.
bool Player::download_ended() const {
    if (is_download_over() == 1) return true;
    // The thread of this open logs its start after open began; an end line
    // after that start is this thread's.
    bool started = false;
    // An end line before any start is ignored: end, start means still running, while end, start,
    // end means ended.
    for (const tdtest::LogLine &line : log_.lines()) {
        if (line.text == "download_thread_process start") started = true;
        if (started && line.text == "download_thread_process end") return true;
    }
    return false;
}

bool Player::wait_download_end(std::chrono::milliseconds timeout) const {
    return tdtest::wait_until([this] { return download_ended(); }, timeout);
}

// Calls the engine's C function directly, without the Java layer. On a timeout or an error it
// records a test failure and returns the PCM gathered so far, so callers still get something to
// compare.
std::vector<uint8_t> Player::pull_to_end(std::chrono::milliseconds timeout) {
    constexpr int kRequestBytes = 8192;
    // Room for the request and the largest frame of the fixtures (FLAC's 4608
    // stereo samples).
    constexpr int kCapacityBytes = kRequestBytes + 65536;
    std::vector<uint8_t> out;
    // The largest frame, 4608 samples of two 16-bit channels, takes 18432 bytes and fits well
    // within the 65536 spare bytes.
    std::vector<uint8_t> buf(kCapacityBytes);
    // A steady clock is not moved by changes to the system time. The deadline is looked at only
    // between pulls, so it cannot cut short a pull that blocks.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int empty_after_end = 0;
    // One empty pull is not enough: the thread may queue its last data after that pull returned 0
    // and end before download_ended() is asked. The next pull, made after the end was seen, would
    // deliver it. Results 0, 4096, 0, 0 after the end move the counter 1, 0, 1, 2.
    while (empty_after_end < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the track did not end within " << timeout.count() << " ms; " << out.size()
                          << " bytes of PCM so far";
            break;
        }
        int n = get_audio_buf(nullptr, nullptr, nullptr, kRequestBytes, buf.data(), kCapacityBytes);
        if (n < 0) {
            ADD_FAILURE() << "get_audio_buf failed with " << n << " after " << out.size() << " bytes";
            break;
        }
        if (n > 0) {
            // Only the first n bytes are new; the rest of buf is left from earlier pulls.
            out.insert(out.end(), buf.begin(), buf.begin() + n);
            empty_after_end = 0;
        } else if (download_ended()) {
            empty_after_end++;
        } else {
            // Sleeps only while the download still runs, to leave it time to deliver instead of
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

// ---------------------------------------------------------------- packets

std::ostream &operator<<(std::ostream &os, const PacketDigest &d) {
    // std::hex stays in force on the stream, so std::dec restores decimal for whatever is printed
    // next. GoogleTest uses this operator when two digests differ.
    return os << "{" << d.packets << " packets, " << d.payload_bytes << " bytes, hash " << std::hex << d.hash
              << std::dec << "}";
}

Reference reference_of(const std::string &file) {
    Reference r;
    r.pcm = tdtest::reference_pcm(file);
    const tdtest::ProbeInfo info = tdtest::probe(file);
    r.rate = info.sample_rate;
    r.channels = info.channels;
    return r;
}

// Walks the queue by index without removing anything and folds each packet's fields and payload
// into one hash. The fields go in as they lie in memory, so digests are meant for comparison
// between runs on the same machine.
PacketDigest queued_packets() {
    PacketDigest d;
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        // Xor first, then multiply, so the order of the bytes matters as well as their values. The
        // unsigned product wraps modulo 2^64 by definition.
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    };
    // Held over the whole walk, because view points at memory the queue owns and the packets must
    // not change or go away meanwhile.
    pthread_mutex_lock(&g_queue_mutex);
    AVPacket *view = av_packet_alloc();
    for (int i = 0; get_queue_packet(&packetqueue, view, i) == 1; i++) {
        d.packets++;
        d.payload_bytes += view->size;
        // Mixing the size before the payload makes packet boundaries count: the same three bytes
        // split as 2 and 1 or as 1 and 2 give different hashes.
        mix(&view->size, sizeof view->size);
        mix(&view->pts, sizeof view->pts);
        mix(&view->dts, sizeof view->dts);
        mix(&view->duration, sizeof view->duration);
        mix(&view->pos, sizeof view->pos);
        mix(&view->flags, sizeof view->flags);
        if (view->size > 0) mix(view->data, static_cast<size_t>(view->size));
        // Borrowed from the queue (the library exports no helper for this).
        view->side_data = nullptr;
        view->side_data_elems = 0;
        view->data = nullptr;
    }
    av_packet_free(&view);
    pthread_mutex_unlock(&g_queue_mutex);
    d.hash = h;
    return d;
}

// The timeout applies separately to the pulling and to the wait for the thread's end, so a call
// can take about twice as long.
Played play_saving(const std::string &url, const std::string &cache, std::chrono::milliseconds timeout) {
    Played out;
    Player p;
    p.set_cache_path(cache);
    EXPECT_EQ(p.open(url, 1), 0) << url;
    out.pcm = p.pull_to_end(timeout);
    EXPECT_TRUE(p.wait_download_end(timeout));
    EXPECT_EQ(is_download_over(), 1) << p.log().dump();
    // Taken after the download has ended, when no more packets arrive, and before p goes out of
    // scope, since its destructor closes the player.
    out.packets = queued_packets();
    out.log = p.log().lines();
    return out;
}

ServedTrack play_uncut(const tdtest::HttpServer &server, const std::string &fixture, const std::string &name) {
    ServedTrack t;
    t.file = tdtest::fixture(fixture);
    t.bytes = tdtest::read_file(t.file);
    t.path = "/" + fixture;
    t.url = server.url(t.path);
    const std::string cache = fresh_path("uncut-" + name);
    // The prefix keeps this file apart from the cache file of the play under test, even when both
    // use the same NAME.
    t.uncut = play_saving(t.url, cache);
    EXPECT_TRUE(holds_copy(cache, t.bytes));
    // Player's constructor emptied the list, so exactly one notice must have come from this play.
    // It stays there until the next Player or an explicit clear.
    EXPECT_EQ(notices().size(), 1u);
    // The play under test is the first of its kind, as this one was.
    sm_test_forget_end_reads();
    return t;
}

// The PCM is compared twice: with the uncut run, and with the reference decode of the fixture,
// which would catch an error common to both runs. Call it before another Player is made, as that
// would clear the notices.
void expect_as_uncut(const ServedTrack &track, const Played &played, const std::string &cache) {
    EXPECT_EQ(played.packets, track.uncut.packets);
    EXPECT_TRUE(tdtest::pcm_equal(played.pcm, track.uncut.pcm));
    EXPECT_TRUE(tdtest::pcm_equal(played.pcm, tdtest::reference_pcm(track.file)));
    EXPECT_TRUE(holds_copy(cache, track.bytes));
    const std::vector<Notice> got = notices();
    // ASSERT_EQ returns from the function when the count is wrong, so got[0] is never read from an
    // empty list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].url, track.url);
}

// ---------------------------------------------------------------- files

std::optional<std::vector<uint8_t>> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, an empty one an empty vector; holds_copy reports
    // the two differently.
    if (!in) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Removes leftovers of an earlier download to the same path as well, so that whatever
// no_download_file finds later comes from the current test. unlink failing because nothing is
// there is the normal case and is ignored.
std::string fresh_path(const std::string &name) {
    std::string path = tdtest::temp_dir() + "/" + name;
    unlink(path.c_str());
    // temporaries_beside gives bare file names, so the directory is put in front again. The loop's
    // name hides the parameter, which is no longer needed once path is built.
    for (const std::string &name : tdtest::temporaries_beside(path)) unlink((tdtest::temp_dir() + "/" + name).c_str());
    return path;
}

namespace {

// No file of a download to CACHE_PATH is left beside it, named or open.
::testing::AssertionResult no_download_file(const std::string &cache_path) {
    const std::vector<std::string> left = tdtest::temporaries_beside(cache_path);
    if (!left.empty()) return ::testing::AssertionFailure() << "a temporary file is left: " << left[0];
    // A file already removed from the directory can still be held open, which the listing above
    // would not show. Zero counts as a find, an open file without bytes; only a negative value
    // means none.
    if (const long long open = tdtest::download_file_bytes(cache_path); open >= 0)
        return ::testing::AssertionFailure() << "a download file of " << open << " bytes is still open beside "
                                             << cache_path;
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult holds_copy(const std::string &cache_path, const std::vector<uint8_t> &served) {
    auto bytes = file_bytes(cache_path);
    if (!bytes) return ::testing::AssertionFailure() << "no file at " << cache_path;
    if (::testing::AssertionResult left = no_download_file(cache_path); !left) return left;
    if (*bytes == served) return ::testing::AssertionSuccess();
    // Limiting the scan to the shorter length keeps both indexes in range. If 1000 correct bytes
    // were saved out of 4000, the loop stops at 1000 and reports that as the first difference.
    size_t common = std::min(bytes->size(), served.size());
    size_t first = 0;
    while (first < common && (*bytes)[first] == served[first]) first++;
    return ::testing::AssertionFailure() << cache_path << " holds " << bytes->size() << " bytes, the server served "
                                         << served.size() << "; first difference at byte " << first;
}

::testing::AssertionResult no_file_at(const std::string &path) {
    if (access(path.c_str(), F_OK) != 0) return ::testing::AssertionSuccess();
    auto bytes = file_bytes(path);
    // A file that exists but cannot be read still fails the check and is reported with 0 bytes.
    return ::testing::AssertionFailure() << "a file of " << (bytes ? bytes->size() : 0) << " bytes is at " << path;
}

::testing::AssertionResult nothing_saved_at(const std::string &cache_path) {
    if (::testing::AssertionResult at_path = no_file_at(cache_path); !at_path) return at_path;
    return no_download_file(cache_path);
}

// ---------------------------------------------------------------- requests

std::string describe(const std::vector<tdtest::Request> &requests) {
    std::ostringstream os;
    for (const tdtest::Request &r : requests) {
        os << "\n    " << r.method << " " << r.target << " Range=\"" << r.range << "\" User-Agent=\""
           << r.header("User-Agent") << "\" Referer=\"" << r.header("Referer") << "\" Accept-Encoding=\""
           << r.header("Accept-Encoding") << "\"";
    }
    return os.str();
}

::testing::AssertionResult carry_service_headers(const std::vector<tdtest::Request> &requests) {
    // Without this, an empty list would pass, since the loop would find nothing to object to.
    if (requests.empty()) return ::testing::AssertionFailure() << "the server received no request";
    for (const tdtest::Request &r : requests) {
        if (r.header("User-Agent") != kUserAgent || r.header("Referer") != kReferer ||
            r.header("Accept-Encoding") != kAcceptEncoding)
            return ::testing::AssertionFailure() << "a request without the service's headers:" << describe(requests);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult has_range_from(const std::vector<tdtest::Request> &requests, int64_t offset) {
    // The trailing dash keeps offsets apart: "bytes=10-" matches "bytes=10-" and "bytes=10-99" but
    // not "bytes=100-". rfind with position 0 tests only the start of the string.
    const std::string want = "bytes=" + std::to_string(offset) + "-";
    for (const tdtest::Request &r : requests)
        if (r.range.rfind(want, 0) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no request asked for " << want << ":" << describe(requests);
}

namespace {

// Offset of the first byte a request asked for ("bytes=N-"), 0 without a
// range; -1 for any other form.
int64_t range_start(const tdtest::Request &r) {
    if (r.range.empty()) return 0;
    if (r.range.rfind("bytes=", 0) != 0 || r.range.back() != '-') return -1;
    // Six characters of prefix and one closing dash are cut off: "bytes=500-" has 10 characters,
    // so 3 are taken from position 6, giving 500. A bounded range such as "bytes=0-99" has already
    // returned -1.
    return std::stoll(r.range.substr(6, r.range.size() - 7));
}

}  // namespace

::testing::AssertionResult resumed_after(const std::vector<tdtest::Request> &requests, int64_t bytes) {
    // Looks at ordered pairs, the later request having to start exactly BYTES after the earlier
    // one. A request without a range followed by "bytes=4096-" satisfies BYTES = 4096. The test
    // for >= 0 stops a range of another form, -1, from pairing with a start at 0 when BYTES is 1.
    for (size_t i = 0; i < requests.size(); i++)
        for (size_t j = i + 1; j < requests.size(); j++)
            if (range_start(requests[i]) >= 0 && range_start(requests[j]) == range_start(requests[i]) + bytes)
                return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no request resumed " << bytes << " bytes after another's start:"
                                         << describe(requests);
}

}  // namespace online_test

#if defined(__SANITIZE_ADDRESS__)
// The JVM lives in this process: its deliberate faults (implicit null checks)
// are its own, and what it allocates is held from the Java heap, which the
// leak checker does not scan. The library's own leaks are still reported.
extern "C" const char *__asan_default_options() { return "handle_segv=0:allow_user_segv_handler=1"; }
// Each line names a module; a leak whose allocation stack passes through one of them is not
// reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libjvm.so\nleak:libjli.so\nleak:libjava.so\nleak:libzip.so\n";
}
#endif

namespace {

// The certificates are made inside the test run, where a failure to make
// them is reported.
class TrustTheTestAuthority : public ::testing::Environment {
public:
    // GoogleTest runs this before the first test, so the variable is in place before any open over
    // TLS. The final 1 replaces a value inherited from the shell.
    void SetUp() override { setenv("TONEDECK_CA_FILE", tdtest::test_pki().authority_file.c_str(), 1); }
};

}  // namespace

int main(int argc, char **argv) {
    // Both are read once per process, at the first open: the test server's
    // host is the service, and the Referer keeps its built-in host.
    setenv("TONEDECK_SERVICE_DOMAIN", online_test::kServiceDomain, 1);
    // A value inherited from the shell would change the Referer and make carry_service_headers
    // fail against kReferer.
    unsetenv("TONEDECK_REFERER_HOST");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);
    // GoogleTest owns the environment object registered above and deletes it, so there is no
    // delete here.
    return RUN_ALL_TESTS();
}
