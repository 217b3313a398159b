#include "soundmill/input.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/input_url.h"
#include "common/log.h"
#include "source/file_source.h"
#include "source/unmix_source.h"

namespace soundmill {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

const char *local_path(const char *url) { return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url; }


}  // namespace

bool is_local(const char *url) { return !tonedeck::is_network_url(url); }

Input::Input(const char *url, bool current) : online_(!is_local(url)), current_(current), url_(url) {}

Input::Input(Input &primary, bool)
    : online_(primary.online_), current_(primary.current_), url_(primary.url_), store_(primary.store_),
      plan_(primary.plan_) {
    AVDictionary *copy = nullptr;
    av_dict_copy(&copy, primary.options_.get(), 0);
    options_.reset(copy);
    std::unique_ptr<Source> bottom;
    if (primary.network_ != nullptr) {
        auto network = std::make_unique<NetworkSource>(*primary.network_, true);
        network_ = network.get();
        bottom = std::move(network);
    } else {
        // Its own descriptor of the file, and the first reader's unmixing.
        auto file = std::make_unique<FileSource>(*primary.file_, true);
        file_ = file.get();
        bottom = std::move(file);
        if (plan_ != nullptr) bottom = std::make_unique<UnmixSource>(std::move(bottom), plan_);
    }
    reader_ = std::make_unique<SavedReader>(store_, std::move(bottom), network_);
    store_->note_moved();
}

Input::~Input() = default;

int Input::open(const AVIOInterruptCB *interrupt, AVDictionary **options, bool unmix) {
    const AVIOInterruptCB given = interrupt != nullptr ? *interrupt : AVIOInterruptCB{};
    AVDictionary *copy = nullptr;
    if (options != nullptr) av_dict_copy(&copy, *options, 0);
    options_.reset(copy);
    std::unique_ptr<Source> bottom;
    int64_t announced_bytes = -1;
    if (online_) {
        auto network = std::make_unique<NetworkSource>(url_);
        network->set_frugal(!current_);
        if (const int ret = network->open(given, options != nullptr ? *options : nullptr); ret < 0) return ret;
        announced_bytes = network->announced_bytes();
        network_ = network.get();
        bottom = std::move(network);
    } else {
        auto file = std::make_unique<FileSource>(url_);
        if (const int ret = file->open(given, options); ret < 0) return ret;
        file_ = file.get();
        bottom = std::move(file);
        if (unmix) {
            auto plan = std::make_shared<tonedeck::UnmixPlan>();
            if (tonedeck::build_unmix_plan(local_path(url_.c_str()), plan.get())) {
                plan_ = std::move(plan);
                bottom = std::make_unique<UnmixSource>(std::move(bottom), plan_);
            } else {
                LOGW("cannot walk mixed file %s; served as it is", url_.c_str());
            }
        }
    }
    store_ = std::make_shared<SavedBytes>(online_, announced_bytes, current_);
    reader_ = std::make_unique<SavedReader>(store_, std::move(bottom), network_);
    return 0;
}

AVIOContext *Input::context() {
    if (outer_ != nullptr) return outer_.get();
    auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return nullptr;
    AVIOContext *io = avio_alloc_context(buffer, kIoBufferBytes, 0, &handle_, read_packet, nullptr, seek_packet);
    if (io == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    outer_.reset(io);
    outer_->seekable = reader_ != nullptr && reader_->seekable() ? AVIO_SEEKABLE_NORMAL : 0;
    return io;
}

bool Input::attach_to(AVFormatContext *s) {
    AVIOContext *io = context();
    if (io == nullptr) return false;
    s->pb = io;
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

bool Input::data_out_of_reach(const AVFormatContext *s) const {
    if (outer_->seekable & AVIO_SEEKABLE_NORMAL) return false;
    // A seek back is served from either buffer, or not at all.
    int64_t reachable = buffer_start(outer_.get());
    if (network_ != nullptr && network_->buffered_from() >= 0) reachable = std::min(reachable, network_->buffered_from());
    for (unsigned i = 0; i < s->nb_streams; i++) {
        if (avformat_index_get_entries_count(s->streams[i]) == 0) continue;
        const AVIndexEntry *first = avformat_index_get_entry(s->streams[i], 0);
        if (first != nullptr && first->pos >= 0 && first->pos < reachable) return true;
    }
    return false;
}

int64_t Input::seek_anew(int64_t pos) {
    AVIOContext *pb = outer_.get();
    if (pos >= buffer_start(pb) && pos <= pb->pos) return avio_seek(pb, pos, SEEK_SET);
    drop_connection();
    // A direct context hands every seek to us, and the read after it opens
    // its connection at the byte asked for.
    const int direct = pb->direct;
    pb->direct = 1;
    const int64_t at = avio_seek(pb, pos, SEEK_SET);
    pb->direct = direct;
    return at;
}

int Input::read_packet(void *opaque, uint8_t *buf, int buf_size) {
    return static_cast<Handle *>(opaque)->input->read(buf, buf_size);
}

int64_t Input::seek_packet(void *opaque, int64_t offset, int whence) {
    return static_cast<Handle *>(opaque)->input->seek(offset, whence);
}

void Input::follow_seekable() {
    if (outer_ != nullptr && outer_->seekable != 0 && !reader_->seekable()) outer_->seekable = 0;
}

int Input::read(uint8_t *buf, int buf_size) {
    // A resource given up is cut for good: every read says so at once
    // instead of waiting it out again.
    if (network_ != nullptr && network_->cut_error() < 0) return network_->cut_error();
    // Held bytes too: a demuxer that read on past the read given up would
    // go on mid-frame, behind the frame the stop cut short.
    if (stopped_) return AVERROR_EXIT;
    const int64_t offset = pos_;
    int n = reader_->read(offset, buf, buf_size);
    // The engine took the thread while the read waited: the same byte again,
    // from what is held now or over a new connection.
    while (n < 0 && network_ != nullptr && network_->give_way(n)) n = reader_->read(offset, buf, buf_size);
    follow_seekable();
    if (n == AVERROR_EXIT) stopped_ = true;
    if (n < 0) return n;
    pos_ = offset + n;
    return n;
}

int64_t Input::seek(int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) return reader_->size_bytes();
    whence &= ~AVSEEK_FORCE;
    if (whence == SEEK_END && !online_) {
        if (const int64_t size = reader_->size_bytes(); size >= 0) {
            offset += size;
            whence = SEEK_SET;
        }
    }
    if (network_ != nullptr && network_->cut_error() < 0) return network_->cut_error();
    // avio_size() asks for the end this way when the size is unknown; no
    // protocol seeks from the end.
    if (whence != SEEK_SET && whence != SEEK_CUR) return AVERROR(ENOSYS);
    const int64_t target = whence == SEEK_CUR ? pos_ + offset : offset;
    const int64_t ret = reader_->seek(target);
    follow_seekable();
    if (ret >= 0) pos_ = target;
    return ret;
}

}  // namespace soundmill
