// The options an input is opened with, the settings of its demuxer, and the
// check of the CA bundle that an https input is verified against.

#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "common/input_url.h"
#include "common/settings.h"
#include "player/ca_bundle.h"
#include "player/player_internal.h"

namespace tonedeck {

namespace {

constexpr int kFlacReadBytes = 64 * 1024;

// FFmpeg's GnuTLS layer only logs a bundle it cannot load and goes on with no
// authority at all; checking first names the path and sends nothing. 0 with
// *tls_file set to what TLS is to read, or the AVERROR that fails the open.
int check_ca_bundle(const std::string &path, std::string *tls_file) {
    const CaBundle bundle = prepare_ca_bundle(path);
    if (bundle.error != 0) {
        LOGE("%s", bundle.error_line.c_str());
        return bundle.error;
    }
    *tls_file = bundle.tls_file;
    return 0;
}

}  // namespace

int input_options(const char *path, AVDictionary **options) {
    // FFmpeg 5's http protocol knows the option only as "user_agent"; under
    // the old name it is ignored and every request goes out as "Lavf/...".
    av_dict_set(options, "user_agent", "lurok mobile", AV_DICT_IGNORE_SUFFIX);
    av_dict_set(options, "referer", (settings::referer_host() + "/mobile").c_str(), AV_DICT_IGNORE_SUFFIX);
    if (!is_http_url(path)) return 0;
    // A silent server never holds the download thread for ever: the
    // request fails after this long without a byte (microseconds, as
    // FFmpeg's option is given). The media layer decides what is tried
    // again (a silent server fails the open after one timeout).
    av_dict_set(options, "rw_timeout", "15000000", 0);
    // The track's own bytes: a compressed body would not match the announced
    // size and offsets that saving and resuming go by.
    av_dict_set(options, "headers", "Accept-Encoding: identity\r\n", 0);
    // FFmpeg's TLS trusts any peer unless told otherwise. The http protocol
    // hands these to every connection it makes for the input (the ranges,
    // the reconnects, and a redirect of a plain URL to https), and checks the
    // certificate's chain, dates and host name before the request goes out.
    // A plain URL needs the bundle only if a redirect takes it to https,
    // where TLS reads it as it is and fails by itself when it cannot be used.
    const std::string bundle = settings::ca_file();
    std::string tls_file = bundle;
    const int ret = is_https_url(path) ? check_ca_bundle(bundle, &tls_file) : 0;
    av_dict_set(options, "tls_verify", "1", 0);
    av_dict_set(options, "ca_file", tls_file.c_str(), 0);
    return ret;
}

void tune_demuxer(AVFormatContext *s) {
    // FLAC's demuxer reads 1 KiB at a time by default and hands each read to
    // the parser as a packet of its own: an allocation, a copy and a parser
    // call per KiB, the better part of a prefetch. Reads of the media layer's
    // buffer size give the same packets at a fraction of the cost. Not for
    // every raw demuxer: AMR's estimate of the duration at the open goes by
    // the size of its first read.
    if (s->iformat == nullptr || std::strcmp(s->iformat->name, "flac") != 0 || s->priv_data == nullptr) return;
    const int ret = av_opt_set_int(s->priv_data, "raw_packet_size", kFlacReadBytes, 0);
    if (ret < 0) LOGW("flac read size left as it is: %s", av_error_text(ret).c_str());
}

}  // namespace tonedeck
