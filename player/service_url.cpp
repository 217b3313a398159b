// Whether a URL is the service's: its host is the service's domain or one
// of its subdomains. Decided once per open (get_audio_type).
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/input_url.h"
#include "common/settings.h"
#include "player/player_internal.h"

namespace tonedeck {

namespace {

// Host names compare without case and without the root's trailing dot; an
// IPv6 address may be written with or without its brackets.
std::string normalise_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ip_address(const std::string &host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

// The host is taken apart as FFmpeg's http protocol takes it apart before it
// connects (userinfo up to the last '@' before the path, brackets around an
// IPv6 address, the port cut off), so that the host judged here is the one
// the connection and the certificate check go to. Nothing past the host (a
// path or query naming the domain) counts.
bool is_service_url(const char *url) {
    if (!is_http_url(url)) return false;
    // http.c splits into a buffer of this size; a longer host is not one
    // the service has.
    char host[1024] = {0};
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
    if (std::strlen(host) + 1 >= sizeof host) return false;
    const std::string name = normalise_host(host);
    // ".lurok.fm" in the setting means the same as "lurok.fm".
    std::string_view setting_value = settings::service_domain();
    while (!setting_value.empty() && setting_value.front() == '.') setting_value.remove_prefix(1);
    const std::string domain = normalise_host(setting_value);
    if (name.empty() || domain.empty()) return false;
    if (name == domain) return true;
    // An address has no subdomains: "1.127.0.0.1" is some name, not 127.0.0.1.
    if (is_ip_address(domain)) return false;
    return name.size() > domain.size() + 1 && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

}  // namespace tonedeck
