// A local file, through FFmpeg's file protocol: the bottom of a local input's
// chain. A reader that is not the first opens its own descriptor at its
// first read.
//
// Threads: the reader's (source.h).
#pragma once

#include <string>

#include "source/owners.h"
#include "source/source.h"

namespace soundmill {

class FileSource final : public Source {
public:
    explicit FileSource(std::string path) : path_(std::move(path)) {}
    // A second reader of the file that PRIMARY reads.
    FileSource(const FileSource &primary, bool) : path_(primary.path_), interrupt_(primary.interrupt_),
        seekable_(primary.seekable_), size_bytes_(primary.size_bytes_) {}

    // Opens the file now; OPTIONS loses the entries the protocol used, as
    // with avio_open2(). 0 or a negative AVERROR.
    int open(const AVIOInterruptCB &interrupt, AVDictionary **options);

    int read(int64_t offset, uint8_t *buf, int size_bytes) override;
    int64_t seek(int64_t offset) override;
    int64_t size_bytes() const override { return io_ != nullptr ? avio_size(io_.get()) : size_bytes_; }
    bool seekable() const override { return seekable_; }
    bool random_access() const override { return seekable_; }
    // Whether a seek back in a file that cannot seek (a pipe) was refused
    // since begin_frame().
    void begin_frame() { seek_refused_ = false; }
    bool seek_was_refused() const { return seek_refused_; }

private:
    int place(int64_t offset);

    const std::string path_;
    AVIOInterruptCB interrupt_{};
    bool seekable_ = false;
    int64_t size_bytes_ = -1;
    bool seek_refused_ = false;
    ProtocolIo io_;
};

}  // namespace soundmill
