#include "queue/payload/payload_window.h"

#include <algorithm>

namespace tonedeck::payload {

ReadError PayloadWindow::get(int index, const Payloads *payloads, PlaceSource &source, std::span<const uint8_t> *out,
                             bool *queued) {
    *out = {};
    *queued = true;
    if (payloads != payloads_.get()) starts_.clear();
    if (!holds(index)) {
        const ReadError r = refill(index, source, queued);
        if (r != ReadError::kNone || !*queued) return r;
    }
    const size_t at = static_cast<size_t>(index - first_);
    *out = std::span<const uint8_t>(bytes_.data() + starts_[at], starts_[at + 1] - starts_[at]);
    return ReadError::kNone;
}

void PayloadWindow::reset() {
    payloads_.reset();
    batch_.clear();
    batch_.shrink_to_fit();
    bytes_.clear();
    bytes_.shrink_to_fit();
    starts_.clear();
    starts_.shrink_to_fit();
    first_ = 0;
    next_expected_ = -1;
    batch_bytes_ = kFirstBatchBytes;
}

ReadError PayloadWindow::refill(int index, PlaceSource &source, bool *queued) {
    // Reading on from the last batch: a larger one; after a jump: a small one.
    batch_bytes_ = index == next_expected_ ? std::min(batch_bytes_ * 2, kMaxBytes) : kFirstBatchBytes;
    starts_.clear();
    batch_.clear();
    const int n = source.places(index, batch_bytes_, &batch_, &payloads_);
    if (n <= 0 || !payloads_) {
        *queued = false;
        return ReadError::kNone;
    }
    first_ = index;
    size_t total = 0;
    starts_.reserve(batch_.size() + 1);
    for (const PlacedPayload &p : batch_) {
        starts_.push_back(static_cast<uint32_t>(total));
        total += p.size_bytes;
    }
    starts_.push_back(static_cast<uint32_t>(total));
    // The buffer takes the window's size once (its pages cost nothing until a
    // batch fills them), never more: a vector left to grow by itself would
    // double. A packet larger than the window is held alone, and its memory
    // is not kept for the batches after it.
    if (bytes_.capacity() > kMaxBytes && total <= kMaxBytes) {
        bytes_.clear();
        bytes_.shrink_to_fit();
    }
    if (total > bytes_.capacity()) bytes_.reserve(std::max(total, kMaxBytes));
    bytes_.resize(total);
    next_expected_ = index + n;
    return read_batch();
}

// Reads the batch, one read per run of payloads that lie one after another in
// one source, and checks every payload. The window keeps the payloads before
// the first that fails; that one's failure is the answer when it is the
// packet asked for, and otherwise the answer of the get() that reaches it
// (it reads again, and fails again with the same answer).
ReadError PayloadWindow::read_batch() {
    size_t good = 0;
    ReadError failure = ReadError::kNone;
    bool singly = false;  // a run failed: one payload at a time from there
    while (good < batch_.size() && failure == ReadError::kNone) {
        const Place &first = batch_[good].place;
        size_t end = good + 1;
        uint64_t run_end = first.offset + batch_[good].size_bytes;
        while (!singly && end < batch_.size() && batch_[end].place.source == first.source && batch_[end].place.offset == run_end) {
            run_end += batch_[end].size_bytes;
            end++;
        }
        int error = 0;
        const std::span<uint8_t> run(bytes_.data() + starts_[good], starts_[end] - starts_[good]);
        if (end - good > 1 && payloads_->read(first.source, first.offset, run, &error) != ReadError::kNone) {
            // A file cut inside the run may still hold its first payloads:
            // one at a time, to find the first that is gone.
            singly = true;
            end = good + 1;
        }
        for (size_t k = good; k < end; k++) {
            const std::span<uint8_t> payload(bytes_.data() + starts_[k], batch_[k].size_bytes);
            ReadError r = end - good == 1 ? payloads_->read(batch_[k].place.source, batch_[k].place.offset, payload, &error)
                                          : ReadError::kNone;
            if (r == ReadError::kNone && !Payloads::intact(batch_[k].place, payload)) r = ReadError::kChanged;
            if (r != ReadError::kNone) {
                payloads_->report(r, batch_[k].place, payload.size(), error);
                failure = r;
                break;
            }
            good = k + 1;
        }
        // The next batch most likely goes on with this run.
        if (failure == ReadError::kNone && good == batch_.size())
            payloads_->read_ahead(first.source, run_end, kMaxBytes);
    }
    starts_.resize(good + 1);
    next_expected_ = first_ + static_cast<int>(good);
    return good > 0 ? ReadError::kNone : failure;
}

}  // namespace tonedeck::payload
