/*
 * Rebuilds response heads from FFmpeg's log calls. note_ffmpeg_message() filters the messages and
 * passes each header line to the watch in t_watch, whose take_line() opens a new HttpReply at a
 * status line and files later headers into that newest one. Because t_watch is thread-local,
 * recording takes no lock.
 */
#include "source/http_replies.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace soundmill {

namespace {

thread_local ReplyWatch *t_watch = nullptr;

// The message FFmpeg's http protocol logs for each line of a response's head.
constexpr char kHeaderLineFormat[] = "header='%s'\n";

bool from_http_protocol(void *context) {
    if (context == nullptr) return false;
    // A context given to av_log() starts with a pointer to its AVClass.
    const AVClass *cls = *static_cast<const AVClass **>(context);
    if (cls == nullptr) return false;
    const char *name = cls->item_name != nullptr ? cls->item_name(context) : cls->class_name;
    return name != nullptr && (std::strcmp(name, "http") == 0 || std::strcmp(name, "https") == 0);
}

// The value of LINE if its name is NAME (any case), else null.
const char *value_of(const char *line, const char *name) {
    const size_t n = std::strlen(name);
    // A match of n characters keeps line[n] in bounds; the colon rules out longer names.
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char *v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    return v;
}

}  // namespace

ReplyWatch::ReplyWatch() : outer_(t_watch) { t_watch = this; }

// Nested watches must end in reverse order, or t_watch would point at a destroyed one.
ReplyWatch::~ReplyWatch() { t_watch = outer_; }

void ReplyWatch::take_line(const char *line) {
    if (strncasecmp(line, "HTTP/", 5) == 0) {
        HttpReply reply;
        const char *code = std::strchr(line, ' ');
        // "HTTP/1.1 206 Partial Content" gives 206; without a space the status stays 0.
        reply.status = code != nullptr ? std::atoi(code + 1) : 0;
        replies_.push_back(std::move(reply));
        return;
    }
    if (replies_.empty()) return;
    HttpReply &r = replies_.back();
    if (const char *v = value_of(line, "ETag")) {
        r.etag = v;
    } else if (const char *v = value_of(line, "Last-Modified")) {
        r.last_modified = v;
    } else if (const char *v = value_of(line, "Location")) {
        r.location = v;
    } else if (const char *v = value_of(line, "Content-Range")) {
        r.content_range = v;
    } else if (const char *v = value_of(line, "Set-Cookie")) {
        // Cookies accumulate, while a repeat of another header overwrites its value.
        r.set_cookies.emplace_back(v);
    }
}

long long content_range_total(const std::string &value) {
    const size_t slash = value.rfind('/');
    if (slash == std::string::npos || slash + 1 >= value.size() || value[slash + 1] == '*') return -1;
    char *end = nullptr;
    const long long total = std::strtoll(value.c_str() + slash + 1, &end, 10);
    return (end != nullptr && *end == '\0' && total >= 0) ? total : -1;
}

void note_ffmpeg_message(void *context, int level, const char *fmt, va_list args) {
    // Matching the exact format guarantees that the first argument is a string.
    if (t_watch == nullptr || level != AV_LOG_TRACE || fmt == nullptr || std::strcmp(fmt, kHeaderLineFormat) != 0 ||
        !from_http_protocol(context))
        return;
    va_list copy;
    // Reading from a copy leaves the caller's list usable.
    va_copy(copy, args);
    const char *line = va_arg(copy, const char *);
    va_end(copy);
    if (line != nullptr) t_watch->take_line(line);
}

}  // namespace soundmill
