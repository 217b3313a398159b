// A TCP relay on 127.0.0.1 that holds every chunk a fixed time in each
// direction, as a link with that one-way delay would: a round trip costs
// twice the delay, and so does each handshake (TCP's and TLS's) of every new
// connection (TCP's as a round trip more before a connection's first byte,
// since the relay's own socket accepts at once), and a side's close reaches
// the other as late as its last byte would. It relays bytes as they are (TLS
// passes through untouched), so a client reaches an HTTP or HTTPS test
// server through it by the proxy's port in place of the server's. It takes
// what either side sends as fast as it comes, as a link of no bandwidth
// limit: pace the server (Fault::trickle_bytes_per_sec) for a link's rate.
//
// Ownership and threads: the proxy owns its listening thread and, for each
// connection, one thread per direction; all stop in the destructor (within
// about 100 ms). connections() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace tdtest {

class DelayProxy {
public:
    // Relays to 127.0.0.1:TARGET_PORT, each chunk held DELAY each way.
    DelayProxy(int target_port, std::chrono::milliseconds delay);
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    int port() const;
    // The connections accepted since the start.
    int connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tdtest
