// What FFmpeg's http protocol was answered while a ReplyWatch lives on this
// thread: each response's status and the headers that the media layer goes
// by. FFmpeg keeps them to itself (no option exports an ETag, or the Location
// of a redirect it did not follow), but it logs every header line it reads at
// its trace level, and the engine's log callback hands every FFmpeg message
// to sm_log_message() (soundmill.h), which records the lines here. Nothing
// else of the trace level is looked at, and nothing is recorded while no
// watch lives on the thread.
//
// Thread safety: a watch belongs to the thread that made it; FFmpeg logs on
// the thread that called into it, so each watch sees only its own thread's
// requests. Watches nest: the innermost records.
#pragma once

#include <stdarg.h>

#include <string>
#include <vector>

namespace soundmill {

struct HttpReply {
    int status = 0;  // from the status line
    std::string etag;
    std::string last_modified;
    std::string location;
    std::string content_range;
    std::vector<std::string> set_cookies;  // the values, as FFmpeg's "cookies" option takes them
};

class ReplyWatch {
public:
    ReplyWatch();
    ~ReplyWatch();
    ReplyWatch(const ReplyWatch &) = delete;
    ReplyWatch &operator=(const ReplyWatch &) = delete;

    // Every response since the watch began, in order; null when none came.
    const std::vector<HttpReply> &replies() const { return replies_; }
    const HttpReply *last() const { return replies_.empty() ? nullptr : &replies_.back(); }

    // One header line as FFmpeg read it; the status line starts a response.
    void take_line(const char *line);

private:
    ReplyWatch *outer_;
    std::vector<HttpReply> replies_;
};

// The total length a Content-Range value states ("bytes A-B/TOTAL"), or -1.
long long content_range_total(const std::string &value);

// For sm_log_message(): records the line if the message is one of http's
// header lines and a watch lives on this thread.
void note_ffmpeg_message(void *context, int level, const char *fmt, va_list args);

}  // namespace soundmill
