#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

namespace fs = std::filesystem;

namespace tdtest {

namespace {

uint64_t body_hash(std::string_view bytes) {
    uint64_t h = 1469598103934665603ull;
    for (char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
}

// The hash of a served body, made once per body: hashed for every response,
// a long track added tens of milliseconds to each round trip (a 48 MB FLAC
// 160 ms), which the paced benches would count as the client's.
uint64_t served_body_hash(const std::shared_ptr<const std::string> &data) {
    static std::mutex mutex;
    static std::map<const std::string *, std::pair<std::weak_ptr<const std::string>, uint64_t>> hashes;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = hashes.find(data.get());
    // A body freed and another made at its address is hashed afresh.
    if (it != hashes.end() && it->second.first.lock() == data) return it->second.second;
    const uint64_t h = body_hash(*data);
    hashes[data.get()] = {data, h};
    return h;
}

std::string etag_text(uint64_t hash) {
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

std::string last_modified_text(uint64_t hash) {
    // Some second of the twenty years from 2001 on.
    const time_t when = 1000000000 + static_cast<time_t>(hash % (20ull * 365 * 24 * 3600));
    tm t{};
    gmtime_r(&when, &t);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    return text;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

namespace {

// Slices in which waits look at the stop flag; bounds how long the
// destructor waits for a stalled response or an idle connection.
constexpr std::chrono::milliseconds kStopSlice{10};
constexpr size_t kChunkBytes = 16384;

std::string normalise_path(const std::string &path) {
    return (path.empty() || path[0] != '/') ? "/" + path : path;
}

std::string content_type_for(const std::string &path) {
    static const std::map<std::string, std::string> kTypes = {
        {".mp3", "audio/mpeg"}, {".mp2", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".flac", "audio/flac"},
        {".ogg", "audio/ogg"},  {".opus", "audio/ogg"}, {".wav", "audio/wav"}, {".amr", "audio/amr"},
    };
    auto it = kTypes.find(fs::path(path).extension().string());
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Deterministic noise of the body's length, so a garbage response is the
// same on every request and every run.
std::shared_ptr<const std::string> garbage_of(size_t size_bytes, const std::string &path) {
    uint64_t x = 1469598103934665603ull;
    for (char c : path) x = (x ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    auto out = std::make_shared<std::string>(size_bytes, '\0');
    for (size_t i = 0; i < size_bytes; ++i) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        (*out)[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// A single "bytes=A-B", "bytes=A-" or "bytes=-N" against a body of SIZE
// bytes. Anything else (several ranges, other units, bad syntax) is ignored,
// as a server may, and the whole body is sent.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };
struct RangeAnswer {
    RangeKind kind = RangeKind::kWhole;
    size_t first = 0, last = 0;  // inclusive, for kPart
};

bool parse_u64(std::string_view s, uint64_t &out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

RangeAnswer answer_range(std::string_view header, size_t size) {
    RangeAnswer a;
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return a;
    std::string_view ranges_text = header.substr(kUnit.size());
    while (!ranges_text.empty() && ranges_text.front() == ' ') ranges_text.remove_prefix(1);
    while (!ranges_text.empty() && ranges_text.back() == ' ') ranges_text.remove_suffix(1);
    if (ranges_text.find(',') != std::string_view::npos) return a;
    size_t dash = ranges_text.find('-');
    if (dash == std::string_view::npos) return a;
    std::string_view lo = ranges_text.substr(0, dash), hi = ranges_text.substr(dash + 1);
    uint64_t first = 0, last = 0;
    if (lo.empty()) {  // suffix: the last N bytes
        if (!parse_u64(hi, last)) return a;
        if (last == 0 || size == 0) { a.kind = RangeKind::kUnsatisfiable; return a; }
        a.kind = RangeKind::kPart;
        a.first = size - std::min<size_t>(size, last);
        a.last = size - 1;
        return a;
    }
    if (!parse_u64(lo, first)) return a;
    if (hi.empty()) last = UINT64_MAX;
    else if (!parse_u64(hi, last) || last < first) return a;
    if (first >= size) { a.kind = RangeKind::kUnsatisfiable; return a; }
    a.kind = RangeKind::kPart;
    a.first = first;
    a.last = std::min<uint64_t>(last, size - 1);
    return a;
}

// One socket as httplib's Stream, with the waits cut into slices so that a
// stopping server is noticed.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int sock, const std::atomic<bool> &stopping, std::chrono::milliseconds timeout)
        : sock_(sock), stopping_(stopping), timeout_(timeout) {}

    bool is_readable() const override { return wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }

    ssize_t read(char *ptr, size_t size) override {
        if (!wait(POLLIN)) return -1;
        ssize_t n;
        do n = ::recv(sock_, ptr, size, 0); while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!wait(POLLOUT)) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL); while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(false, ip, port); }
    socket_t socket() const override { return sock_; }

protected:
    bool wait(short events) const {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (!stopping_.load()) {
            pollfd p{sock_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(kStopSlice.count()));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }
    void address(bool peer, std::string &ip, int &port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr *>(&addr), &len)
                     : ::getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len);
        if (r != 0 || addr.sin_family != AF_INET) return;
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf) != nullptr) ip = buf;
        port = ntohs(addr.sin_port);
    }

private:
    int sock_;
    const std::atomic<bool> &stopping_;
    std::chrono::milliseconds timeout_;
};

// The same over an accepted TLS session. The socket stays blocking, as
// OpenSSL's socket layer expects: the waits come before each call, and a
// record the peer leaves half sent is ended by the socket's own timeouts or
// by the destructor's shutdown().
class TlsConnectionStream : public ConnectionStream {
public:
    TlsConnectionStream(int sock, SSL *ssl, const std::atomic<bool> &stopping, std::chrono::milliseconds timeout)
        : ConnectionStream(sock, stopping, timeout), ssl_(ssl) {}

    bool is_readable() const override { return SSL_pending(ssl_) > 0 || wait(POLLIN); }

    ssize_t read(char *ptr, size_t size) override {
        if (SSL_pending(ssl_) == 0 && !wait(POLLIN)) return -1;
        int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (n > 0) return n;
        return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!wait(POLLOUT)) return -1;
        int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        return n > 0 ? n : -1;
    }

private:
    SSL *ssl_;
};

// The socket the current worker thread is answering on, for the faults that
// act on the connection itself.
thread_local int t_connection_sock = -1;
// The request the current worker thread is answering, by its number since
// the start (recorded before its handler runs, on the same thread).
constexpr uint64_t kNoRequest = UINT64_MAX;
thread_local uint64_t t_request_id = kNoRequest;
// The response being answered on this worker thread ends its connection:
// a close-delimited body has no end but the close.
thread_local bool t_close_connection = false;

// DATA in the gzip format at LEVEL, in one piece.
std::shared_ptr<const std::string> gzip_of(const std::string &data, int level) {
    z_stream z{};
    // 16 + 15: a gzip header and trailer around a deflate stream with the
    // largest window.
    if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    auto out = std::make_shared<std::string>(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int ret = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return ret == Z_STREAM_END ? out : nullptr;
}

// The client has closed its end (it left the response for another one).
bool peer_gone(int sock) {
    if (sock < 0) return false;
    pollfd p{sock, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Resets the connection: the client's next read or write fails at once, as
// on a refused connection.
void reset_connection(int sock) {
    linger hard{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(sock, SHUT_RDWR);
}

}  // namespace

struct HttpServer::Impl {
    // httplib's own connection loop cannot be interrupted from outside (an
    // idle keep-alive connection holds a worker for seconds), so the server
    // runs its own loop over httplib's request processing; over TLS, after
    // its own handshake on the SSLServer's context.
    template <class Base>
    class Server : public Base {
    public:
        template <class... Args>
        explicit Server(Impl &impl, Args &&...args) : Base(std::forward<Args>(args)...), impl_(impl) {}

    private:
        bool process_and_close_socket(socket_t sock) override {
            impl_.connections_accepted.fetch_add(1);
            if (impl_.turn_away(Fault::Outage::kRefuse)) {
                reset_connection(sock);
                ::close(sock);
                return false;
            }
            impl_.add_connection(sock);
            t_connection_sock = sock;
            bool ok = serve_connection(sock);
            t_connection_sock = -1;
            impl_.remove_connection(sock);
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return ok;
        }

        bool serve_connection(int sock) {
            const std::chrono::seconds timeout(this->read_timeout_sec_);
            if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
                // Bounds a handshake or a record that the peer never finishes.
                timeval tv{static_cast<time_t>(this->read_timeout_sec_), 0};
                ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                SSL *ssl = SSL_new(this->ssl_context());
                if (ssl == nullptr) return false;
                bool ok = false;
                const std::optional<TlsIdentity> id = impl_.identity();
                const bool identity_set = !id || (SSL_use_certificate_chain_file(ssl, id->cert_file.c_str()) == 1 &&
                                                  SSL_use_PrivateKey_file(ssl, id->key_file.c_str(),
                                                                          SSL_FILETYPE_PEM) == 1);
                // The client's hello waits in the socket until the delay is over.
                const bool delayed = impl_.pause(impl_.handshake_delay());
                if (delayed && identity_set && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
                    TlsConnectionStream strm(sock, ssl, impl_.stopping, timeout);
                    ok = serve_requests(sock, strm);
                    // A cut leaves without close_notify, as a dropped
                    // connection does.
                    if (ok) SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                return ok;
            } else {
                ConnectionStream strm(sock, impl_.stopping, timeout);
                return serve_requests(sock, strm);
            }
        }

        bool serve_requests(int sock, httplib::Stream &strm) {
            bool ok = false;
            size_t left = this->keep_alive_max_count_;
            while (left > 0 && !impl_.stopping.load()) {
                impl_.set_idle(sock, true);
                const bool woken = idle_wait(sock);
                // A connection dropped at its next request goes without
                // reading it: the bytes left unread make the close a reset,
                // as the client meets a server that timed it out meanwhile.
                if (!impl_.set_idle(sock, false)) {
                    ok = false;
                    break;
                }
                if (!woken) break;
                bool connection_closed = false;
                const bool last = left == 1 || impl_.close_after_each_response.load();
                t_close_connection = false;
                ok = this->process_request(strm, last, connection_closed, nullptr);
                if (!ok || connection_closed || last || t_close_connection) break;
                --left;
            }
            return ok;
        }

        // Waits for the next request on a kept-alive connection.
        bool idle_wait(int sock) const {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(this->keep_alive_timeout_sec_);
            while (!impl_.stopping.load()) {
                pollfd p{sock, POLLIN, 0};
                int r = ::poll(&p, 1, static_cast<int>(kStopSlice.count()));
                if (r > 0) return true;
                if (r < 0 && errno != EINTR) return false;
                if (std::chrono::steady_clock::now() >= deadline) return false;
            }
            return false;
        }

        Impl &impl_;
    };

    struct FaultState {
        Fault fault;
        bool cut_used = false;     // the one-time cut has been spent
        bool outage_used = false;  // the outage has begun
    };

    // What one response sends, shared with its content provider.
    struct Body {
        std::shared_ptr<const std::string> data;
        size_t start_bytes = 0;   // offset of the first byte sent
        size_t length_bytes = 0;  // bytes in this response
        int64_t cut_after_bytes = -1;
        int stall_ms = 0;
        int64_t stall_after_bytes = -1;
        bool stalled = false;
        int trickle_bytes_per_sec = 0;
        int trickle_burst_ms = 0;
        std::chrono::steady_clock::time_point burst_start{};  // of the current burst
        size_t burst_bytes = 0;                                // sent in it
        std::string path;
        int64_t outage_cut_bytes = -1;  // relative to the response's start
        uint64_t serial = 0;            // in the order the responses began
        uint64_t request_id = kNoRequest;  // whose record counts the bytes sent
    };

    struct StreamState {
        std::shared_ptr<const StreamSource> source;
        bool cut_used = false;  // the one-time cut has been spent
    };

    // What one stream response has sent, shared with its content provider.
    struct StreamBody {
        std::shared_ptr<const StreamSource> source;
        Body pacing;             // the fault's stall and trickle, counted in audio bytes
        int64_t start = 0;       // the stream's audio offset of the first byte
        int64_t audio_sent = 0;  // audio bytes handed to the network
        int metaint = 0;         // 0 when the response carries no metadata
        int64_t next_block_at = 0;  // audio_sent at which the next block is due
        int64_t cut_after = -1;
        bool title_sent = false;
        std::string last_title;  // as the callback gave it, before any truncation
        std::vector<uint8_t> buf;
    };

    // Responses with a serial below stall_before pause until stall_until
    // (stall_responses_in_flight).
    std::atomic<uint64_t> next_serial{1};
    std::atomic<uint64_t> stall_before{0};
    std::atomic<int64_t> stall_until_ns{0};

    Impl(std::string root_dir, const std::optional<TlsIdentity> &tls) : root(std::move(root_dir)) {
        if (tls) {
            svr = std::make_unique<Server<httplib::SSLServer>>(*this, tls->cert_file.c_str(), tls->key_file.c_str());
        } else {
            svr = std::make_unique<Server<httplib::Server>>(*this);
        }
    }

    const std::string root;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> body_bytes_sent{0};
    std::atomic<int> connections_accepted{0};
    std::atomic<bool> close_after_each_response{false};
    std::atomic<bool> keep_files_read{false};
    std::unique_ptr<httplib::Server> svr;
    std::thread thread;
    int port = -1;

    mutable std::mutex mutex;  // guards the members below
    mutable std::condition_variable requests_changed;
    std::vector<Request> requests;
    std::map<std::string, std::shared_ptr<const std::string>> bodies;
    // The files under the root as last read, by the version they had.
    using FileVersion = std::tuple<ino_t, off_t, time_t, long>;
    std::map<std::string, std::pair<FileVersion, std::shared_ptr<const std::string>>> files_read;
    std::map<std::string, FaultState> faults;
    std::map<std::string, StreamState> streams;
    std::set<int> connections;  // open sockets; closed only after leaving this set
    std::set<int> idle;         // those waiting for their next request
    std::set<int> doomed;       // idle ones to be closed when a request comes
    int closed_at_request = 0;  // doomed ones that a request met
    std::optional<TlsIdentity> identity_override;
    std::chrono::milliseconds handshake_delay_ms{0};

    std::map<std::pair<std::string, int>, std::pair<std::shared_ptr<const std::string>,
                                                     std::shared_ptr<const std::string>>>
        gzipped;  // (path, level) -> (the body it was made from, its gzip)
    std::chrono::steady_clock::time_point down_until{};
    Fault::Outage down_mode = Fault::Outage::kRefuse;
    int outages_begun = 0;
    uint64_t requests_recorded = 0;  // since the start; the next request's number
    uint64_t requests_cleared = 0;   // the number of requests.front()
    int turned_away = 0;

    bool down_locked() const { return std::chrono::steady_clock::now() < down_until; }

    // Whether a connection is turned away now, and counts it: at connect only
    // in an outage that refuses (kRefuse), at a request in any outage
    // (kDrop), as a request on a connection kept from before the outage
    // meets a dead network too.
    bool turn_away(Fault::Outage mode) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!down_locked() || (mode == Fault::Outage::kRefuse && down_mode != mode)) return false;
        turned_away++;
        return true;
    }

    // The outage of PATH's fault, unless it has begun already.
    bool begin_outage(const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = faults.find(path);
        if (it == faults.end() || it->second.outage_used) return false;
        it->second.outage_used = true;
        down_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(it->second.fault.outage_ms);
        down_mode = it->second.fault.outage_mode;
        outages_begun++;
        // The network is gone for every connection, not just this one.
        for (int sock : connections)
            if (sock != t_connection_sock) ::shutdown(sock, SHUT_RDWR);
        return true;
    }

    std::shared_ptr<const std::string> gzip_body(const std::string &path, std::shared_ptr<const std::string> data,
                                                 int level) {
        std::lock_guard<std::mutex> lock(mutex);
        auto &entry = gzipped[{path, level}];
        if (entry.first == nullptr || *entry.first != *data) entry = {data, gzip_of(*data, level)};
        return entry.second;
    }

    std::optional<TlsIdentity> identity() {
        std::lock_guard<std::mutex> lock(mutex);
        return identity_override;
    }

    std::chrono::milliseconds handshake_delay() {
        std::lock_guard<std::mutex> lock(mutex);
        return handshake_delay_ms;
    }

    void add_connection(int sock) {
        std::lock_guard<std::mutex> lock(mutex);
        connections.insert(sock);
        // A connection accepted while stopping would otherwise wait for its timeout.
        if (stopping.load()) ::shutdown(sock, SHUT_RDWR);
    }
    void remove_connection(int sock) {
        std::lock_guard<std::mutex> lock(mutex);
        connections.erase(sock);
        idle.erase(sock);
        doomed.erase(sock);
    }
    // Marks SOCK as waiting for a request (IS_IDLE) or as answering one;
    // false when it was doomed while it waited, and is to be closed unread.
    bool set_idle(int sock, bool is_idle) {
        std::lock_guard<std::mutex> lock(mutex);
        if (is_idle) {
            idle.insert(sock);
            return true;
        }
        idle.erase(sock);
        if (doomed.erase(sock) == 0) return true;
        closed_at_request++;
        return false;
    }

    void record(const httplib::Request &req) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        r.range = req.get_header_value("Range");
        r.remote_port = req.remote_port;
        r.received = std::chrono::steady_clock::now();
        for (const auto &[k, v] : req.headers) r.headers.emplace(k, v);
        {
            std::lock_guard<std::mutex> lock(mutex);
            t_request_id = requests_recorded++;
            requests.push_back(std::move(r));
        }
        requests_changed.notify_all();
    }

    // The record of request ID; null once clear_requests() has dropped it.
    Request *recorded_locked(uint64_t id) {
        if (id == kNoRequest || id < requests_cleared || id - requests_cleared >= requests.size()) return nullptr;
        return &requests[id - requests_cleared];
    }

    void note_body_offset(uint64_t id, size_t offset) {
        std::lock_guard<std::mutex> lock(mutex);
        if (Request *r = recorded_locked(id)) r->body_offset = static_cast<int64_t>(offset);
    }

    void note_body_sent(uint64_t id, size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (Request *r = recorded_locked(id)) r->body_bytes += static_cast<int64_t>(n);
    }

    void note_stream_start(uint64_t id, int64_t offset, int metaint) {
        std::lock_guard<std::mutex> lock(mutex);
        if (Request *r = recorded_locked(id)) {
            r->body_offset = offset;
            r->icy_metaint = metaint;
        }
    }

    // WIRE_BYTES of a stream's body sent, AUDIO_BYTES of them audio, BLOCK
    // the metadata block among them.
    void note_stream_sent(uint64_t id, size_t wire_bytes, size_t audio_bytes, IcyBlock *block) {
        body_bytes_sent.fetch_add(static_cast<int64_t>(wire_bytes));
        std::lock_guard<std::mutex> lock(mutex);
        Request *r = recorded_locked(id);
        if (r == nullptr) return;
        r->body_bytes += static_cast<int64_t>(wire_bytes);
        r->audio_bytes += static_cast<int64_t>(audio_bytes);
        if (block != nullptr) r->icy_blocks.push_back(std::move(*block));
    }

    // Sleeps MS in slices; false if the server began to stop.
    bool pause(std::chrono::microseconds us) const {
        auto deadline = std::chrono::steady_clock::now() + us;
        while (!stopping.load()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return true;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kStopSlice));
        }
        return false;
    }

    std::shared_ptr<const std::string> find_body(const std::string &path) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = bodies.find(path);
            if (it != bodies.end()) return it->second;
        }
        if (root.empty()) return nullptr;
        fs::path rel = fs::path(path).relative_path();
        for (const fs::path &part : rel)
            if (part == "..") return nullptr;
        fs::path file = fs::path(root) / rel;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return nullptr;
        // Kept, a file is read once per version of it. One written in the
        // last moments is read again, as its time stamp may not tell a
        // rewrite within the clock's tick.
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) return nullptr;
        const FileVersion version{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        const bool settled = keep_files_read.load() && now.tv_sec - st.st_mtim.tv_sec >= 2;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = files_read.find(file.string());
            if (settled && it != files_read.end() && it->second.first == version) return it->second.second;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return nullptr;
        auto data = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (settled) {
            std::lock_guard<std::mutex> lock(mutex);
            files_read[file.string()] = {version, data};
        }
        return data;
    }

    // Holds a response begun before stall_responses_in_flight() until that
    // stall is over; false if the server began to stop.
    bool hold_in_flight(const Body &b) const {
        if (b.serial >= stall_before.load()) return true;
        const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stall_until_ns.load()));
        const auto now = std::chrono::steady_clock::now();
        return now >= until || pause(std::chrono::duration_cast<std::chrono::microseconds>(until - now));
    }

    // The fault's stall, before the body or once OFFSET reaches
    // stall_after_bytes; false if the server began to stop.
    bool stall_at(Body &b, size_t offset) const {
        if (b.stall_ms <= 0 || b.stalled ||
            (b.stall_after_bytes < 0 ? offset != 0 : offset < static_cast<uint64_t>(b.stall_after_bytes)))
            return true;
        b.stalled = true;
        return pause(std::chrono::milliseconds(b.stall_ms));
    }

    // Holds the next N bytes back to the trickle's pace, and shortens N to
    // what the pace lets go now; false if the server began to stop.
    bool pace(Body &b, size_t &n) const {
        if (b.trickle_bytes_per_sec > 0 && b.trickle_burst_ms > 0) {
            const auto period = std::chrono::milliseconds(b.trickle_burst_ms);
            const size_t per_burst = std::max<size_t>(1, static_cast<size_t>(b.trickle_bytes_per_sec) *
                                                             static_cast<size_t>(b.trickle_burst_ms) / 1000);
            const auto now = std::chrono::steady_clock::now();
            if (b.burst_start == std::chrono::steady_clock::time_point{}) b.burst_start = now;
            if (b.burst_bytes >= per_burst) {
                const auto next = b.burst_start + period;
                if (now < next && !pause(std::chrono::duration_cast<std::chrono::microseconds>(next - now)))
                    return false;
                b.burst_start = std::max(next, now);
                b.burst_bytes = 0;
            }
            n = std::min(n, per_burst - b.burst_bytes);
            b.burst_bytes += n;
        } else if (b.trickle_bytes_per_sec > 0) {
            // Pieces of about 20 ms each.
            n = std::min<size_t>(n, std::max(1, b.trickle_bytes_per_sec / 50));
            if (!pause(std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / b.trickle_bytes_per_sec)))
                return false;
        }
        return true;
    }

    // Sends the next piece of BODY from OFFSET (relative to its start);
    // false drops the connection.
    bool provide(Body &b, size_t offset, httplib::DataSink &sink) {
        if (stopping.load()) return false;
        if (!hold_in_flight(b)) return false;
        if (b.cut_after_bytes >= 0 && offset >= static_cast<uint64_t>(b.cut_after_bytes)) return false;
        // A response the client has left ends here, as a reset would end it:
        // behind a relay, which takes every byte as it comes, the writes
        // would go on succeeding to the body's end, and the bytes sent would
        // count what no client was reading. Nor may it reach an outage's
        // byte: the outage would then fall where the client no longer reads.
        if (peer_gone(t_connection_sock)) return false;
        if (b.outage_cut_bytes >= 0 && offset >= static_cast<uint64_t>(b.outage_cut_bytes)) {
            // Another response may have begun the outage meanwhile; this one
            // then goes on.
            if (begin_outage(b.path)) return false;
            b.outage_cut_bytes = -1;
        }
        if (!stall_at(b, offset)) return false;
        size_t n = std::min(kChunkBytes, b.length_bytes - offset);
        if (b.stall_ms > 0 && !b.stalled && b.stall_after_bytes >= 0)
            n = std::min<size_t>(n, static_cast<size_t>(b.stall_after_bytes) - offset);
        if (b.cut_after_bytes >= 0) n = std::min<size_t>(n, static_cast<size_t>(b.cut_after_bytes) - offset);
        if (b.outage_cut_bytes >= 0) n = std::min<size_t>(n, static_cast<size_t>(b.outage_cut_bytes) - offset);
        if (!pace(b, n)) return false;
        if (n == 0) return true;
        const bool sent = sink.write(b.data->data() + b.start_bytes + offset, n);
        if (sent) {
            body_bytes_sent.fetch_add(static_cast<int64_t>(n));
            note_body_sent(b.request_id, n);
        }
        return sent;
    }

    // The stream served at PATH, if any; its one-time cut is spent here
    // (CUT_NOW) by a GET.
    std::shared_ptr<const StreamSource> find_stream(const std::string &path, const httplib::Request &req,
                                                    bool *cut_now) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = streams.find(path);
        if (it == streams.end()) return nullptr;
        const StreamSource &src = *it->second.source;
        if (src.cut_after_audio_bytes >= 0 && req.method != "HEAD" && (src.cut_every || !it->second.cut_used)) {
            *cut_now = true;
            it->second.cut_used = true;
        }
        return it->second.source;
    }

    // The metadata block due after the audio sent so far.
    bool send_icy_block(StreamBody &s, httplib::DataSink &sink) {
        const int64_t at = s.start + s.audio_sent;
        const std::string title = s.source->title ? s.source->title(at) : std::string();
        IcyBlock record;
        record.audio_offset = at;
        std::string block(1, '\0');
        if (!s.title_sent || s.source->repeat_titles || title != s.last_title) {
            constexpr size_t kMaxText = 255 * 16;
            constexpr std::string_view kOpen = "StreamTitle='", kClose = "';";
            record.title = title.substr(0, kMaxText - kOpen.size() - kClose.size());
            const std::string text = std::string(kOpen) + record.title + std::string(kClose);
            record.length_units = static_cast<int>((text.size() + 15) / 16);
            block[0] = static_cast<char>(record.length_units);
            block += text;
            block.resize(1 + static_cast<size_t>(record.length_units) * 16, '\0');
            s.title_sent = true;
            s.last_title = title;
        }
        if (!sink.write(block.data(), block.size())) return false;
        s.next_block_at += s.metaint;
        note_stream_sent(s.pacing.request_id, block.size(), 0, &record);
        return true;
    }

    // Sends the next piece of a stream: audio up to the next metadata block
    // or the cut, or the block itself; false drops the connection.
    bool provide_stream(StreamBody &s, httplib::DataSink &sink) {
        if (stopping.load()) return false;
        if (!hold_in_flight(s.pacing)) return false;
        // The client leaving is how a radio response ends as a rule.
        if (peer_gone(t_connection_sock)) return false;
        // The cut comes before a block due at the same byte.
        if (s.cut_after >= 0 && s.audio_sent >= s.cut_after) return false;
        if (s.metaint > 0 && s.audio_sent == s.next_block_at) return send_icy_block(s, sink);
        const auto sent = static_cast<size_t>(s.audio_sent);
        if (!stall_at(s.pacing, sent)) return false;
        size_t n = kChunkBytes;
        if (s.pacing.stall_ms > 0 && !s.pacing.stalled && s.pacing.stall_after_bytes >= 0)
            n = std::min<size_t>(n, static_cast<size_t>(s.pacing.stall_after_bytes) - sent);
        if (s.metaint > 0) n = std::min<size_t>(n, static_cast<size_t>(s.next_block_at - s.audio_sent));
        if (s.cut_after >= 0) n = std::min<size_t>(n, static_cast<size_t>(s.cut_after - s.audio_sent));
        if (!pace(s.pacing, n)) return false;
        if (n == 0) return true;
        s.buf.resize(n);
        const size_t got =
            s.source->audio ? std::min(n, s.source->audio(s.start + s.audio_sent, s.buf.data(), n)) : 0;
        if (got == 0) {
            sink.done();
            return true;
        }
        if (!sink.write(reinterpret_cast<const char *>(s.buf.data()), got)) return false;
        s.audio_sent += static_cast<int64_t>(got);
        note_stream_sent(s.pacing.request_id, got, got, nullptr);
        return true;
    }

    // Answers a request for a stream, as a radio server does: 200 from the
    // live point, a body without length that ends with the connection.
    void send_stream(const httplib::Request &req, httplib::Response &res, const std::string &path, const Fault &fault,
                     std::shared_ptr<const StreamSource> source, bool cut_now) {
        t_close_connection = true;
        auto body = std::make_shared<StreamBody>();
        body->source = source;
        body->pacing.serial = next_serial.fetch_add(1);
        body->pacing.stall_ms = fault.stall_ms;
        body->pacing.stall_after_bytes = fault.stall_after_bytes;
        body->pacing.trickle_bytes_per_sec = fault.trickle_bytes_per_sec;
        body->pacing.trickle_burst_ms = fault.trickle_burst_ms;
        const bool icy = source->metaint > 0 && req.get_header_value("Icy-MetaData") == "1";
        res.status = 200;
        if (icy) res.set_header("icy-metaint", std::to_string(source->metaint));
        if (!source->name.empty()) res.set_header("icy-name", source->name);
        if (!source->genre.empty()) res.set_header("icy-genre", source->genre);
        res.set_header("Cache-Control", "no-cache");
        // As if the client had asked for the close: httplib then says
        // "Connection: close" itself, where beside one of ours it would
        // still offer Keep-Alive. The request's record is made already.
        auto &req_headers = const_cast<httplib::Request &>(req).headers;
        req_headers.erase("Connection");
        req_headers.emplace("Connection", "close");
        const std::string type = source->content_type.empty() ? content_type_for(path) : source->content_type;
        if (req.method != "HEAD") {
            body->start = source->live_offset ? source->live_offset() : 0;
            body->metaint = icy ? source->metaint : 0;
            body->next_block_at = body->metaint;
            body->cut_after = cut_now ? source->cut_after_audio_bytes : -1;
            body->pacing.request_id = t_request_id;
            note_stream_start(body->pacing.request_id, body->start, body->metaint);
        }
        // httplib would claim ranges in a HEAD's answer.
        if (req.method == "HEAD") res.set_header("Accept-Ranges", "none");
        auto provider = [this, body](size_t, httplib::DataSink &sink) { return provide_stream(*body, sink); };
        if (source->chunked) {
            res.set_chunked_content_provider(type, provider);
        } else {
            res.set_content_provider(type, provider);
        }
    }

    // A response whose body holds the outage's byte is cut before it, unless
    // the outage has begun already.
    void arm_outage(Body &body, const Fault &fault, const std::string &path) {
        const auto at = static_cast<size_t>(fault.outage_at_bytes);
        if (at < body.start_bytes || at >= body.start_bytes + body.length_bytes) return;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = faults.find(path);
        if (it == faults.end() || it->second.outage_used) return;
        body.path = path;
        body.outage_cut_bytes = static_cast<int64_t>(at - body.start_bytes);
    }

    // The fault for PATH as this request meets it; a one-time cut is spent
    // here.
    Fault fault_for(const std::string &path, const httplib::Request &req, bool *cut_now) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = faults.find(path);
        if (it == faults.end()) return Fault{};
        const Fault &fault = it->second.fault;
        if (fault.cut_after_bytes >= 0 && req.method != "HEAD" && fault.status == 0 && !fault.close_immediately &&
            (fault.cut_every || !it->second.cut_used)) {
            *cut_now = true;
            it->second.cut_used = true;
        }
        return fault;
    }

    // The bytes a response to PATH is made of: the resource, or what a fault
    // makes of it; null (and RES answered) when there are none.
    std::shared_ptr<const std::string> body_bytes(const std::string &path, const Fault &fault,
                                                  httplib::Response &res) {
        std::shared_ptr<const std::string> data = find_body(path);
        if (!data) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return nullptr;
        }
        if (fault.garbage) data = garbage_of(data->size(), path);
        if (fault.gzip_level < 0) return data;
        data = gzip_body(path, data, fault.gzip_level);
        if (!data) {
            res.status = 500;
            return nullptr;
        }
        res.set_header("Content-Encoding", "gzip");
        return data;
    }

    // Status and range headers; false when the range cannot be served (RES
    // is answered then).
    static bool answer_range_headers(const httplib::Request &req, const Fault &fault, Body &body,
                                     httplib::Response &res) {
        const size_t size = body.data->size();
        const bool ranges = !fault.no_ranges;
        const uint64_t hash = served_body_hash(body.data);
        const std::string etag = etag_text(hash), last_modified = last_modified_text(hash);
        using V = Fault::Validators;
        if (fault.validators == V::kBoth || fault.validators == V::kEtagOnly) res.set_header("ETag", etag);
        if (fault.validators == V::kBoth || fault.validators == V::kLastModifiedOnly)
            res.set_header("Last-Modified", last_modified);
        // If-Range names the version the client has: a range of another
        // version would splice two resources.
        const std::string if_range = req.get_header_value("If-Range");
        const bool same_version = fault.ignore_if_range || if_range.empty() || if_range == etag ||
                                  if_range == last_modified;
        RangeAnswer range;
        if (ranges && !fault.ranges_answered_whole && same_version && req.has_header("Range"))
            range = answer_range(req.get_header_value("Range"), size);
        if (range.kind == RangeKind::kUnsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content("", "text/plain");
            return false;
        }
        if (ranges) res.set_header("Accept-Ranges", "bytes");
        res.status = 200;
        if (range.kind != RangeKind::kPart) return true;
        res.status = 206;
        body.start_bytes = range.first;
        body.length_bytes = range.last - range.first + 1;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(size));
        return true;
    }

    void send_chunked(std::shared_ptr<Body> body, const std::string &type, httplib::Response &res) {
        res.status = 200;
        res.set_chunked_content_provider(type, [this, body](size_t offset, httplib::DataSink &sink) {
            if (offset >= body->length_bytes) {
                sink.done();
                return true;
            }
            return provide(*body, offset, sink);
        });
    }

    void handle(const httplib::Request &req, httplib::Response &res) {
        // Ranges are answered here; httplib would apply them again to the body.
        const_cast<httplib::Request &>(req).ranges.clear();

        const std::string path = req.path;
        bool cut_now = false;
        const Fault fault = fault_for(path, req, &cut_now);
        if (fault.silent_ms > 0 && !pause(std::chrono::milliseconds(fault.silent_ms))) {
            res.status = 500;
            return;
        }
        if (fault.suffix_silent_ms > 0 && req.get_header_value("Range").rfind("bytes=-", 0) == 0 &&
            !pause(std::chrono::milliseconds(fault.suffix_silent_ms))) {
            res.status = 500;
            return;
        }
        if (fault.close_immediately || turn_away(Fault::Outage::kDrop)) {
            if (t_connection_sock >= 0) ::shutdown(t_connection_sock, SHUT_RDWR);
            res.status = 500;
            return;
        }
        if (!fault.redirect_to.empty()) {
            res.set_redirect(fault.redirect_to, 302);
            return;
        }
        if (fault.status != 0) {
            res.status = fault.status;
            res.set_content("injected fault\n", "text/plain");
            return;
        }
        bool stream_cut_now = false;
        if (auto source = find_stream(path, req, &stream_cut_now))
            return send_stream(req, res, path, fault, std::move(source), stream_cut_now);
        auto body = std::make_shared<Body>();
        body->serial = next_serial.fetch_add(1);
        body->data = body_bytes(path, fault, res);
        if (!body->data) return;
        body->length_bytes = body->data->size();
        body->cut_after_bytes = cut_now ? fault.cut_after_bytes : -1;
        body->stall_ms = fault.stall_ms;
        body->stall_after_bytes = fault.stall_after_bytes;
        body->trickle_bytes_per_sec = fault.trickle_bytes_per_sec;
        body->trickle_burst_ms = fault.trickle_burst_ms;
        const std::string type = content_type_for(path);
        const bool head = req.method == "HEAD";
        if (!head) body->request_id = t_request_id;
        if (fault.no_content_length) {
            if (!head) note_body_offset(body->request_id, 0);
            return send_chunked(body, type, res);
        }
        if (!answer_range_headers(req, fault, *body, res)) return;
        if (!head) note_body_offset(body->request_id, body->start_bytes);
        if (body->length_bytes == 0) {
            res.set_content("", type);
            return;
        }
        if (fault.outage_at_bytes >= 0 && req.method != "HEAD") arm_outage(*body, fault, path);
        res.set_content_provider(body->length_bytes, type,
                                 [this, body](size_t offset, size_t, httplib::DataSink &sink) {
                                     return provide(*body, offset, sink);
                                 });
    }
};

HttpServer::HttpServer(std::string root_dir, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>(std::move(root_dir), tls)) {
    Impl &impl = *impl_;
    httplib::Server &svr = *impl.svr;
    if (!svr.is_valid()) {
        ADD_FAILURE() << "the HTTPS server cannot load " << tls->cert_file << " and " << tls->key_file;
        return;
    }
    // More workers than httplib's default of about one per core: tests hold
    // several stalled or trickling responses open at once on a 2-core machine.
    svr.new_task_queue = [] { return new httplib::ThreadPool(24); };
    svr.set_keep_alive_timeout(2);
    svr.set_read_timeout(5, 0);
    svr.set_write_timeout(5, 0);
    svr.set_pre_routing_handler([&impl](const httplib::Request &req, httplib::Response &) {
        impl.record(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Get(".*", [&impl](const httplib::Request &req, httplib::Response &res) { impl.handle(req, res); });
    impl.port = svr.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) {
        impl.port = -1;
        return;
    }
    impl.thread = std::thread([&svr] {
        // OpenSSL writes with write(), so a peer that went away would raise
        // SIGPIPE, which the library under test takes for a native crash.
        // The workers, made by this thread, inherit the mask; the write then
        // fails with EPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        svr.listen_after_bind();
    });
}

HttpServer::~HttpServer() {
    Impl &impl = *impl_;
    impl.stopping.store(true);
    impl.svr->stop();
    {
        // Wakes every worker blocked on a connection; the sockets stay open
        // (and their numbers taken) until their worker closes them.
        std::lock_guard<std::mutex> lock(impl.mutex);
        for (int sock : impl.connections) ::shutdown(sock, SHUT_RDWR);
    }
    if (impl.thread.joinable()) impl.thread.join();
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::tls() const { return dynamic_cast<const httplib::SSLServer *>(impl_->svr.get()) != nullptr; }
int64_t HttpServer::body_bytes_sent() const { return impl_->body_bytes_sent.load(); }

int HttpServer::connections_accepted() const { return impl_->connections_accepted.load(); }

void HttpServer::set_close_after_each_response(bool close) { impl_->close_after_each_response.store(close); }

void HttpServer::set_keep_files_read(bool keep) { impl_->keep_files_read.store(keep); }

int HttpServer::drop_idle_connections(IdleDrop how) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int sock : impl_->idle) {
        if (how == IdleDrop::kNow) {
            ::shutdown(sock, SHUT_RDWR);
        } else {
            impl_->doomed.insert(sock);
        }
    }
    return static_cast<int>(impl_->idle.size());
}

int HttpServer::dropped_at_request() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->closed_at_request;
}

int HttpServer::outages_begun() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->outages_begun;
}

int HttpServer::connections_turned_away() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->turned_away;
}

bool HttpServer::down() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->down_locked();
}

std::chrono::steady_clock::time_point HttpServer::outage_end() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->down_until;
}

std::string HttpServer::etag_of(std::string_view bytes) { return etag_text(body_hash(bytes)); }

std::string HttpServer::last_modified_of(std::string_view bytes) { return last_modified_text(body_hash(bytes)); }

std::string HttpServer::url(const std::string &path) const { return url_with_host("127.0.0.1", path); }

std::string HttpServer::url_with_host(const std::string &host, const std::string &path) const {
    return (tls() ? "https://" : "http://") + host + ":" + std::to_string(impl_->port) + normalise_path(path);
}

void HttpServer::serve(const std::string &path, std::vector<uint8_t> bytes) {
    auto data = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->streams.erase(normalise_path(path));
    impl_->bodies[normalise_path(path)] = std::move(data);
}

void HttpServer::serve(const std::string &path, std::string_view bytes) {
    auto data = std::make_shared<const std::string>(bytes);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->streams.erase(normalise_path(path));
    impl_->bodies[normalise_path(path)] = std::move(data);
}

void HttpServer::serve_stream(const std::string &path, StreamSource source) {
    auto shared = std::make_shared<const StreamSource>(std::move(source));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->bodies.erase(normalise_path(path));
    impl_->streams[normalise_path(path)] = Impl::StreamState{std::move(shared), false};
}

void HttpServer::set_tls_identity(TlsIdentity id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->identity_override = std::move(id);
}

void HttpServer::set_handshake_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handshake_delay_ms = delay;
}

void HttpServer::stall_responses_in_flight(std::chrono::milliseconds ms) {
    Impl &impl = *impl_;
    impl.stall_until_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>((std::chrono::steady_clock::now() + ms).time_since_epoch())
            .count());
    impl.stall_before.store(impl.next_serial.load());
}

void HttpServer::set_fault(const std::string &path, Fault fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[normalise_path(path)] = Impl::FaultState{fault, false};
}

void HttpServer::clear_faults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

std::vector<Request> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

std::vector<Request> HttpServer::requests_for(const std::string &path) const {
    const std::string p = normalise_path(path);
    std::vector<Request> out;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const Request &r : impl_->requests)
        if (r.path == p) out.push_back(r);
    return out;
}

void HttpServer::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
    impl_->requests_cleared = impl_->requests_recorded;
}

bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->requests_changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace tdtest
