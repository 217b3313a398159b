// The options an input is opened with, and the check of the CA bundle that
// an https input is verified against.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/input_url.h"
#include "common/settings.h"
#include "player/player_internal.h"

namespace tonedeck {

namespace {

// FFmpeg's GnuTLS layer only logs a bundle it cannot load and goes on with no
// authority at all; checking first names the path and sends nothing. 0, or
// the AVERROR that fails the open.
int check_ca_bundle(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LOGE("CA bundle %s cannot be read: %s", path.c_str(), std::strerror(err));
        return AVERROR(err);
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        LOGE("CA bundle %s is not a file", path.c_str());
        return AVERROR(EINVAL);
    }
    static constexpr std::string_view kMarker = "-----BEGIN CERTIFICATE-----";
    std::string window;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            LOGE("CA bundle %s cannot be read: %s", path.c_str(), std::strerror(err));
            return AVERROR(err);
        }
        if (n == 0) break;
        window.append(buf, static_cast<size_t>(n));
        if (window.find(kMarker) != std::string::npos) {
            close(fd);
            return 0;
        }
        // Keep what could be the start of a marker cut by the read.
        window.erase(0, window.size() - std::min(window.size(), kMarker.size() - 1));
    }
    close(fd);
    LOGE("CA bundle %s holds no PEM certificate", path.c_str());
    return AVERROR_INVALIDDATA;
}

}  // namespace

int input_options(const char *path, AVDictionary **options) {
    // FFmpeg 5's http protocol knows the option only as "user_agent"; under
    // the old name it is ignored and every request goes out as "Lavf/...".
    av_dict_set(options, "user_agent", "lurok mobile", AV_DICT_IGNORE_SUFFIX);
    av_dict_set(options, "referer", (settings::referer_host() + "/mobile").c_str(), AV_DICT_IGNORE_SUFFIX);
    if (!is_http_url(path)) return 0;
    // Resume a cut with a range request, but never restart a stream
    // without ranges from its start (that loops the track), and never
    // let a silent server hold the download thread for ever.
    av_dict_set(options, "reconnect", "1", 0);
    av_dict_set(options, "reconnect_on_network_error", "1", 0);
    av_dict_set(options, "reconnect_delay_max", "2", 0);
    av_dict_set(options, "rw_timeout", "15000000", 0);
    // The track's own bytes: a compressed body would not match the announced
    // size and offsets that saving and resuming go by.
    av_dict_set(options, "headers", "Accept-Encoding: identity\r\n", 0);
    // FFmpeg's TLS trusts any peer unless told otherwise. The http protocol
    // hands these to every connection it makes for the input (the ranges,
    // the reconnects, and a redirect of a plain URL to https), and checks the
    // certificate's chain, dates and host name before the request goes out.
    const std::string bundle = settings::ca_file();
    av_dict_set(options, "tls_verify", "1", 0);
    av_dict_set(options, "ca_file", bundle.c_str(), 0);
    return is_https_url(path) ? check_ca_bundle(bundle) : 0;
}

}  // namespace tonedeck
