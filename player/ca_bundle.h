// The bundle of authorities that https servers must chain to, as FFmpeg's TLS
// is given it. GnuTLS reads and parses the whole file for every connection
// (each open, range request and reconnect); a bundle grown by repetition
// (110 MB of the same few hundred certificates) then costs seconds and
// gigabytes each time. So the file is read here once per path, device, inode,
// size and modification time, and TLS gets a compact copy in memory: each
// certificate block once, in the bundle's order, nothing else (GnuTLS takes
// nothing else from it). The trust it gives is the bundle's.
//
// Ownership: the copy is an unnamed memory file that lives until the bundle
// changes; it is replaced only by the next open of an input, when no earlier
// input (whose reconnects name the copy) is left.
//
// Thread safety: callable from any thread; the cache has a lock of its own.
// The engine calls it from open, under g_ffmpeg_mutex.
#pragma once

#include <string>

namespace tonedeck {

struct CaBundle {
    int error = 0;            // 0, or the AVERROR that fails an https open
    std::string error_line;   // the line that says why, naming the path
    std::string tls_file;     // what to hand FFmpeg as "ca_file"
};

// PATH checked: a regular file that can be read and holds a PEM certificate.
// Read again only when it has changed. Where no memory file can be made, the
// copy is PATH itself.
CaBundle prepare_ca_bundle(const std::string &path);

}  // namespace tonedeck
