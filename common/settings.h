// The library's settings, read from the environment here, with two kinds of
// exception: the desktop log's own two (TONEDECK_LOG, TONEDECK_LOG_FILE) are
// read by platform/android_log, which stands in for Android's liblog and
// sits below this layer (Android has neither), and the store directory
// (TONEDECK_STORE_DIR) by queue/payload/store_file, the one place that
// makes files there.
//
// Thread safety: the values read once are read on first use (a function
// static) and never change; the others are read anew at every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tonedeck::settings {

// TONEDECK_SERVICE_DOMAIN, default "lurok.fm": the host (and its
// subdomains) whose URLs are the service's. Read once.
const std::string &service_domain();
// TONEDECK_REFERER_HOST, default "http://www.lurok.fm": the Referer is this
// host followed by "/mobile". Read once.
const std::string &referer_host();
// TONEDECK_CA_FILE, default the system's bundle: the PEM authorities an
// https server's certificate must chain to. Read at every call (every open),
// so that an app can set it before its first track.
std::string ca_file();
// TONEDECK_RESUME_S, default 60: how long a failed connection in the middle
// of an online track is waited out in all. Read at every call; a value that
// is no number of seconds (0 to a day) is logged and the default used.
std::chrono::milliseconds resume_limit();

// TONEDECK_PAYLOAD_MEMORY_MB, default 8: how much memory an input's
// payloads may take when no file takes them (a store directory that is full
// or read-only); past it the download waits for playback. Read at every call
// (every open); a value that is no number of megabytes (1 to 4096) is logged
// and the default used.
uint64_t payload_memory_bytes();

// For an input with no known end (a radio stream, a live playlist): how
// many seconds of it are held behind the playback position
// (TONEDECK_BACK_BUFFER_S, default 300) and read ahead of it
// (TONEDECK_AHEAD_S, default 60). Read at every call (every open); a value
// that is no number of seconds (1 to a day) is logged and the default used.
std::chrono::seconds back_buffer();
std::chrono::seconds read_ahead();

}  // namespace tonedeck::settings
