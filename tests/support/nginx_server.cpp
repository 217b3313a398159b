/*
 * Runs a private nginx for a test: it writes a configuration into a temporary directory, spawns
 * the process on a free port and polls until a connection succeeds. Up to three starts are tried,
 * each with a new port. pid_ and port_ are set together only on success, so the destructor has a
 * process to stop only then. requests() reads back the access log, whose layout is fixed by
 * log_format in config().
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback.h"

extern char **environ;

namespace tdtest {
namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";

// Only probes: the connection is closed at once without a TLS handshake or a request.
bool accepts(int port) {
    const int fd = connect_loopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

std::string config(const std::filesystem::path &dir, int port, const TlsIdentity &identity) {
    const std::string d = dir.string();
    std::ostringstream c;
    // With no daemon and no master, the spawned pid is the serving process itself, so waitpid and
    // kill on it act on the server. The log_format line must stay in step with the parsing in
    // requests(). In the rate map, a missing rate argument becomes 0, which nginx takes as no
    // limit.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << d << "/error.log info;\npid " << d << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format conn '$connection $server_protocol $request_uri \"$http_cookie\"';\n"
      << "  access_log " << d << "/access.log conn;\n"
      << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp/scgi;\n"
      << "  keepalive_timeout 60s;\n"
      // A request may ask to be sent slowly, so that a reader gets ahead of
      // what has come; none that does not ask.
      << "  map $arg_rate $paced_rate { \"\" 0; default $arg_rate; }\n"
      << "  limit_rate $paced_rate;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << " ssl http2;\n"
      << "    ssl_certificate " << identity.cert_file << ";\n"
      << "    ssl_certificate_key " << identity.key_file << ";\n"
      << "    root " << d << "/docs;\n"
      << "    location = /set-cookie {\n"
      << "      add_header Set-Cookie \"session=$arg_value; Path=/\";\n"
      << "      return 302 $arg_to;\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

}  // namespace

NginxServer::NginxServer(const TlsIdentity &identity) : dir_(dir_holder_.path()) {
    std::filesystem::create_directories(dir_ / "docs");
    // nginx creates the body, proxy and other temp directories itself, but not their parent.
    std::filesystem::create_directories(dir_ / "tmp");
    if (access(kNginx, X_OK) != 0) {
        ADD_FAILURE() << kNginx << " is not there (scripts/setup.sh installs it)";
        return;
    }
    for (int attempt = 0; attempt < 3 && port_ < 0; attempt++) {
        // nginx takes the port a moment later (and the start is tried again if
        // another did).
        const int port = free_loopback_port();
        const std::string conf = (dir_ / "nginx.conf").string();
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before nginx reads it.
        std::ofstream(conf) << config(dir_, port, identity);
        const std::string prefix = dir_.string() + "/";
        const std::string error_log = (dir_ / "error.log").string();
        // The -e option sends messages from before the configuration is read to the same error log
        // that is quoted on failure below.
        std::vector<std::string> args = {kNginx, "-p", prefix, "-e", error_log, "-c", conf};
        std::vector<char *> argv;
        // These pointers refer into the strings of args, which must stay alive and unchanged until
        // the spawn; the list ends with a null.
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, kNginx, nullptr, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start nginx: " << strerror(errno);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // A match here also reaps the child, and exited records it so that the cleanup below
            // does not signal a pid that is no longer ours.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            if (accepts(port)) {
                pid_ = pid;
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A start that ran out its five seconds is killed and reaped before the next attempt, so
        // no stray nginx is left behind.
        if (port_ < 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (port_ < 0) {
        std::ifstream log(dir_ / "error.log");
        std::stringstream text;
        text << log.rdbuf();
        ADD_FAILURE() << "nginx did not start:\n" << text.str();
    }
}

NginxServer::~NginxServer() {
    // Besides skipping a failed start, this keeps kill from getting -1, which would signal every
    // process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // WNOHANG returns 0 while nginx is still running; after five seconds SIGKILL ends it and a
    // blocking wait reaps it.
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Adds the slash if it is missing: "a.bin" and "/a.bin" give the same URL, and an empty path gives
// the root. Nothing is escaped, so queries pass through as written.
std::string NginxServer::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

// Reads the whole log afresh on each call; a log that cannot be opened gives an empty list.
std::vector<NginxRequest> NginxServer::requests() const {
    std::vector<NginxRequest> out;
    std::ifstream log(dir_ / "access.log");
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        NginxRequest r;
        fields >> r.connection >> r.protocol >> r.uri;
        std::string rest;
        std::getline(fields, rest);
        // The cookie lies between the first and last quote, so spaces in it survive: from 7
        // HTTP/2.0 /a.bin "a=1; b=2" come connection 7 and cookie a=1; b=2.
        const size_t open = rest.find('"'), close = rest.rfind('"');
        if (open != std::string::npos && close > open) r.cookie = rest.substr(open + 1, close - open - 1);
        out.push_back(r);
    }
    return out;
}

}  // namespace tdtest
