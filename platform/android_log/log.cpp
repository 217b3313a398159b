// Writes logcat-style lines ("D/NativeDecoder: start openInput") to stderr,
// or to the file named by TONEDECK_LOG_FILE. TONEDECK_LOG picks the lowest
// priority shown: verbose, debug, info, warn (default), error or silent.
#include <android/log.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

int threshold_from_env() {
    const char *v = std::getenv("TONEDECK_LOG");
    if (v == nullptr || *v == '\0') return ANDROID_LOG_WARN;
    struct Name { const char *name; int prio; };
    static constexpr Name kNames[] = {
        {"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG},
        {"info", ANDROID_LOG_INFO},       {"warn", ANDROID_LOG_WARN},
        {"error", ANDROID_LOG_ERROR},     {"silent", ANDROID_LOG_SILENT},
    };
    for (const Name &n : kNames)
        if (std::strcmp(v, n.name) == 0) return n.prio;
    return ANDROID_LOG_WARN;
}

char priority_letter(int prio) {
    static constexpr char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

std::atomic<android_log_sink> g_sink{nullptr};

}  // namespace

extern "C" void android_log_set_sink(android_log_sink sink) { g_sink.store(sink); }

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
    // Read once: the filter is a process setting, as logcat's is.
    static const int threshold = threshold_from_env();
    android_log_sink sink = g_sink.load();
    if (prio < threshold && sink == nullptr) return 0;

    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (sink != nullptr) sink(prio, tag, text);
    if (prio < threshold || threshold == ANDROID_LOG_SILENT) return 0;

    // One write per line, so lines of concurrent threads never interleave.
    char line[1200];
    int n = std::snprintf(line, sizeof line, "%c/%s: %s", priority_letter(prio), tag ? tag : "", text);
    if (n < 0) return 0;
    size_t len = std::strlen(line);
    if (len == 0 || line[len - 1] != '\n') {
        if (len + 1 < sizeof line) { line[len++] = '\n'; line[len] = '\0'; }
        else line[len - 1] = '\n';
    }
    static std::mutex file_mutex;  // guards the lazily opened log file
    static FILE *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        if (out == nullptr) {
            const char *path = std::getenv("TONEDECK_LOG_FILE");
            out = (path && *path) ? std::fopen(path, "a") : nullptr;
            if (out == nullptr) out = stderr;
        }
        std::fwrite(line, 1, len, out);
        std::fflush(out);
    }
    return static_cast<int>(len);
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}
