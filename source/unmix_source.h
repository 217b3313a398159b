// A mixed MP3 served as its original: reads the file below it and restores
// the substituted bytes of every window read (mix/unmix_plan.h), in any
// order; the trailer that marks the file as mixed is not part of it.
//
// Ownership: the plan is shared by the readers of one input, read only.
// Threads: the reader's (source.h).
#pragma once

#include <memory>

#include "mix/unmix_plan.h"
#include "source/source.h"

namespace soundmill {

class UnmixSource final : public Source {
public:
    UnmixSource(std::unique_ptr<Source> file, std::shared_ptr<const tonedeck::UnmixPlan> plan)
        : file_(std::move(file)), plan_(std::move(plan)) {}

    const std::shared_ptr<const tonedeck::UnmixPlan> &plan() const { return plan_; }

    int read(int64_t offset, uint8_t *buf, int size_bytes) override {
        const int64_t left_bytes = plan_->content_bytes - offset;
        if (left_bytes <= 0) return AVERROR_EOF;
        if (size_bytes > left_bytes) size_bytes = static_cast<int>(left_bytes);
        const int n = file_->read(offset, buf, size_bytes);
        if (n > 0) tonedeck::apply_unmix(*plan_, offset, buf, static_cast<size_t>(n));
        return n;
    }
    int64_t seek(int64_t offset) override { return file_->seek(offset); }
    int64_t size_bytes() const override { return plan_->content_bytes; }
    bool seekable() const override { return file_->seekable(); }
    bool random_access() const override { return file_->random_access(); }

private:
    std::unique_ptr<Source> file_;
    const std::shared_ptr<const tonedeck::UnmixPlan> plan_;
};

}  // namespace soundmill
