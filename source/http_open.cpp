/*
 * Opens a URL with avio_open2() in a loop, one request per turn, until an open succeeds or fails
 * for a reason other than a redirect. A ReplyWatch around each open gives the response, whose
 * Location is resolved against the current URL to make the next one. The options are copied anew
 * for each hop, while the cookies gather from hop to hop. Validators keep the marks of one reply
 * and compare a later reply with them.
 */
#include "source/http_open.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cctype>
#include <cstring>

#include "common/log.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"

namespace soundmill {

namespace {

// FFmpeg's own limit.
constexpr int kMaxRedirects = 8;

std::string scheme_of(const std::string &url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    std::string scheme = url.substr(0, colon);
    for (char &c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : "";
}

bool is_http_scheme(const std::string &scheme) { return scheme == "http" || scheme == "https"; }

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The cookies option for the request after REPLY: what was set before, and
// what the redirect set (FFmpeg keeps them from one hop to the next).
std::string cookies_after(std::string cookies, const HttpReply &reply) {
    // Newlines separate the cookies, as FFmpeg's option expects.
    for (const std::string &c : reply.set_cookies) {
        if (!cookies.empty()) cookies += "\n";
        cookies += c;
    }
    return cookies;
}

}  // namespace

Validators Validators::of(const HttpReply &reply, int64_t size_bytes) {
    Validators v;
    // Only a prefix at position 0 counts as weak. With the ETag left empty, if_range() falls back
    // to the date.
    if (!reply.etag.empty() && reply.etag.rfind("W/", 0) != 0) v.etag = reply.etag;
    v.last_modified = reply.last_modified;
    v.size_bytes = size_bytes;
    return v;
}

std::string Validators::if_range() const { return !etag.empty() ? etag : last_modified; }

bool Validators::changed_in(const HttpReply &reply) const {
    if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return true;
    if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified) return true;
    // Tested only when both lengths are known: with 1000 stored, a total of 1200 is a change, a
    // negative total is not.
    const long long total = content_range_total(reply.content_range);
    return size_bytes > 0 && total >= 0 && total != size_bytes;
}

// Call it only once changed_in() is true: the tests run in the same order, and the last return
// takes the length as the difference without testing it.
std::string Validators::describe_change(const HttpReply &reply) const {
    if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return "ETag " + etag + " is now " + reply.etag;
    if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified)
        return "Last-Modified " + last_modified + " is now " + reply.last_modified;
    return "its length " + std::to_string(size_bytes) + " is now " +
           std::to_string(content_range_total(reply.content_range));
}

std::string resolve_location(const std::string &base, const std::string &location) {
    if (!scheme_of(location).empty()) return location;
    const std::string scheme = scheme_of(base);
    if (location.rfind("//", 0) == 0) return scheme + ":" + location;
    const size_t authority = base.find("//");
    // The search starts past the "//", whose slashes would otherwise end the origin.
    const size_t path_at = base.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 2);
    const std::string origin = base.substr(0, path_at);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string path = path_at == std::string::npos ? "/" : base.substr(path_at, base.find_first_of("?#", path_at) - path_at);
    if (path.empty() || path[0] != '/') path = "/" + path;
    if (!location.empty() && location[0] == '?') return origin + path + location;
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

int open_following_redirects(const std::string &url, int64_t offset, int flags, AVDictionary **options,
                             const AVIOInterruptCB &interrupt, ProtocolIo *out, HttpReply *final) {
    std::string current = url;
    const AVDictionaryEntry *given = options != nullptr ? av_dict_get(*options, "cookies", nullptr, AV_DICT_MATCH_CASE)
                                                        : nullptr;
    std::string cookies = given != nullptr ? given->value : "";
    *final = HttpReply{};
    for (int hop = 0;; hop++) {
        AVDictionary *opts = nullptr;
        // avio_open2() takes the entries it uses out of the dictionary, so each hop gets a copy
        // and the caller's stays whole for the next one, or after a failure.
        if (options != nullptr) av_dict_copy(&opts, *options, 0);
        const bool http = is_http_scheme(scheme_of(current));
        if (http) {
            // One request per open: a redirect comes back here.
            av_dict_set(&opts, "max_redirects", "0", 0);
            if (!cookies.empty()) av_dict_set(&opts, "cookies", cookies.c_str(), 0);
        }
        if (offset > 0) av_dict_set_int(&opts, "offset", offset, 0);
        AVIOContext *io = nullptr;
        int ret;
        {
            ReplyWatch watch;
            ret = avio_open2(&io, current.c_str(), flags, &interrupt, &opts);
            if (watch.last() != nullptr) *final = *watch.last();
        }
        if (ret >= 0) {
            // The caller's dictionary is replaced by what this open left unused; without one, the
            // leftovers are freed here.
            if (options != nullptr) {
                av_dict_free(options);
                *options = opts;
            } else {
                av_dict_free(&opts);
            }
            out->reset(io);
            return 0;
        }
        av_dict_free(&opts);
        const bool redirected = http && is_redirect(final->status) && !final->location.empty();
        if (!redirected) return ret;
        // Hops count from 0, so eight redirects are followed and the ninth open may not redirect
        // again.
        if (hop >= kMaxRedirects) {
            LOGE("%s: more than %d redirects", tonedeck::url_for_log(url).c_str(), kMaxRedirects);
            return AVERROR(EIO);
        }
        const std::string next = resolve_location(current, final->location);
        const std::string from_scheme = scheme_of(current), to_scheme = scheme_of(next);
        // Tested before the next turn opens anything, so the refused URL is never contacted.
        if (from_scheme == "https" && to_scheme != "https") {
            LOGE("%s redirects to %s: refused, an https track is not fetched over %s",
                 tonedeck::url_for_log(current).c_str(), tonedeck::url_for_log(next).c_str(),
                 to_scheme.empty() ? "another scheme" : to_scheme.c_str());
            return SM_ERROR_INSECURE_REDIRECT;
        }
        LOGD("%s redirects to %s", tonedeck::url_for_log(current).c_str(), tonedeck::url_for_log(next).c_str());
        current = next;
        cookies = cookies_after(cookies, *final);
    }
}

}  // namespace soundmill
