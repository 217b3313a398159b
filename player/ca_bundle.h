// The bundle of authorities that https servers must chain to, checked
// before the request goes out: TLS only logs a bundle it cannot load and goes
// on with no authority at all, so a bundle that cannot be used fails the open
// here, naming the path. The verdict is kept per path, device, inode, size
// and modification time, so that the file is read again only once it has
// changed (the HTTP client reads it for each new connection it verifies, and
// keeps connections across tracks).
//
// Thread safety: callable from any thread; the verdict has a lock of its
// own. The engine calls it from open, under g_ffmpeg_mutex.
#pragma once

#include <string>

namespace tonedeck {

struct CaBundle {
    int error = 0;            // 0, or the AVERROR that fails an https open
    std::string error_line;   // the line that says why, naming the path
    std::string tls_file;     // what the requests' "ca_file" names
};

// PATH checked: a regular file that can be read and holds a PEM certificate.
// Read again only when it has changed.
CaBundle prepare_ca_bundle(const std::string &path);

}  // namespace tonedeck
