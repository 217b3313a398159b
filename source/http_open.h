// Opening an online resource through FFmpeg's protocols, with its redirects
// followed here, one request at a time, instead of inside FFmpeg's http
// protocol: so that an https resource that redirects to plain http is
// refused before anything (a request, its Referer) goes to the http side,
// and so that every response is seen (ReplyWatch) and can be checked against
// the first: a resume must read on in the same resource, not in another
// that has taken its place.
//
// Threads: used by the owner of the input's format context only.
#pragma once

#include <stdint.h>

#include <string>

#include "source/http_replies.h"
#include "source/owners.h"

namespace soundmill {

// What identifies the resource that the first response gave, for the
// requests after it.
struct Validators {
    std::string etag;           // strong ETags only: If-Range takes no weak one
    std::string last_modified;  // used when there is no strong ETag
    int64_t size_bytes = -1;    // the total length announced

    static Validators of(const HttpReply &reply, int64_t size_bytes);
    // The If-Range value for a range request of this resource, "" for none.
    std::string if_range() const;
    // Whether REPLY (a later response) is of another resource: another
    // strong ETag, Last-Modified or total length. A value the reply lacks
    // proves nothing.
    bool changed_in(const HttpReply &reply) const;
    std::string describe_change(const HttpReply &reply) const;
};

// Opens URL for reading (FLAGS as for avio_open2()) at byte OFFSET (0 for
// the start), with the options in *OPTIONS, which loses the entries the final
// open used, as with avio_open2(). Redirects are followed (at most as many as
// FFmpeg would), each with the same options and the cookies the redirect
// set; one from https to anything else fails with
// SM_ERROR_INSECURE_REDIRECT, with a log line naming both. *FINAL gets the
// last response seen. 0 or a negative AVERROR; *OUT is set only on success.
int open_following_redirects(const std::string &url, int64_t offset, int flags, AVDictionary **options,
                             const AVIOInterruptCB &interrupt, ProtocolIo *out, HttpReply *final);

// The URL that LOCATION, from a response to BASE, names.
std::string resolve_location(const std::string &base, const std::string &location);

}  // namespace soundmill
