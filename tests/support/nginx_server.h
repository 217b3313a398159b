// A real nginx on 127.0.0.1 for the tests that need what the test server
// (http_server.h) does not speak: HTTP/2 over TLS, and cookies a redirect
// sets. It serves files put under docs() and a few fixed locations, and
// logs each request with the serial number of its connection, so that a
// test can tell which requests went over one connection.
//
// Ownership and threads: an NginxServer owns the one nginx process it
// starts (in the foreground, no master process), its configuration and its
// logs, in a directory of its own; the process is listening when the
// constructor returns and is stopped (by its pid) and reaped in the
// destructor. Used from one thread. If nginx cannot be started the current
// test fails and port() is -1.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_pki.h"
#include "test_support.h"

namespace tdtest {

// One line of the access log.
struct NginxRequest {
    long connection = 0;  // nginx's serial number of the connection
    std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
    std::string uri;
    std::string cookie;  // the Cookie header, "-" if none
};

class NginxServer {
public:
    // Over TLS with IDENTITY, HTTP/2 offered by ALPN.
    explicit NginxServer(const TlsIdentity &identity);
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT/PATH".
    std::string url(const std::string &path) const;
    // Where the files served are; "/a.bin" is docs() / "a.bin".
    std::filesystem::path docs() const { return dir_ / "docs"; }

    // The requests nginx has finished, in the order it logged them.
    // Locations beside the files:
    //   /set-cookie?value=V&to=PATH  302 to PATH, setting the cookie "session=V"
    // A file's URL with the query rate=N is sent at about N bytes a second,
    // in nginx's bursts (limit_rate: each request on its own, HTTP/2
    // streams too).
    std::vector<NginxRequest> requests() const;

private:
    TempDir dir_holder_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace tdtest
