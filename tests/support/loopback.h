// Sockets on 127.0.0.1 for the tests' own servers and relays (and the
// bench's, which builds them without the rest of the test support).
#pragma once

namespace tdtest {

// A port that the system just gave out and that no socket holds any more
// (-1: none); whoever binds it next may be another process.
int free_loopback_port();
// A TCP connection to 127.0.0.1:PORT, close-on-exec and without Nagle's
// delay; -1 on failure.
int connect_loopback(int port);

}  // namespace tdtest
