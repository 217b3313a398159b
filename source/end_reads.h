// How much of its end a track's open read, per kind of resource (its
// origin and the extension of its path): the demuxer of one kind of file
// looks at the same end (an MP3's tags in the last 160 bytes, an M4A's
// index after its samples, an Ogg stream's last page), and the next track
// of the kind asks for that much of its end beside its first request
// (network_source.h), saving the round trip of the look. What a kind
// teaches only grows, up to a bound; an open that reads past what was asked
// makes the request of its own as before, and teaches the larger size. What
// the extension says is only this guess: a wrong one costs the bytes asked
// for, never a wrong byte.
//
// Ownership and threads: one table for the process, under its own lock;
// any thread.
#pragma once

#include <stdint.h>

#include <string>

namespace soundmill {

// The kind of resource URL is: "scheme://host:port" and the extension of
// its path ("https://cdn.example:443 mp3"), in lower case.
std::string resource_kind(const std::string &url);
// The bytes of its end to ask for beside a first request of KIND; 0 for none.
int64_t end_read_bytes(const std::string &kind);
// An open of KIND read READ_BYTES of its resource's end.
void note_end_read(const std::string &kind, int64_t read_bytes);
// Forgets what the opens so far taught.
void forget_end_reads();

}  // namespace soundmill
