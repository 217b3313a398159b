// The payloads of the packets at and after the read cursor, in memory: the
// pull decodes from here, and goes to the files only once per batch (at most
// kMaxBytes, 1 MiB), in one read per run of payloads that lie one after
// another in the same file. After a jump (a seek) the first batch is small,
// so that the first PCM does not wait for a whole batch; batches then double
// up to the limit. Each refill asks the kernel to read the bytes after the
// batch ahead, so that the next refill finds them in memory.
//
// Ownership: the reader's own object (PCM delivery keeps one for the playback
// thread). The view get() gives stays valid until the next get() or reset().
//
// Threads and locks: one thread at a time. get() takes the queue's lock only
// inside PlaceSource::places() and reads with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "queue/payload/payloads.h"

namespace tonedeck::payload {

struct PlacedPayload {
    Place place;
    uint32_t size_bytes = 0;
};

// Where the window learns which payloads come next: the queue, under its
// lock.
class PlaceSource {
public:
    virtual ~PlaceSource() = default;
    // The places of packets FIRST, FIRST + 1, ... into OUT, as many as are
    // queued and fit (at least the first, however large, if it is queued),
    // until their sizes add up to MAX_BYTES; with the payloads they belong
    // to. The number filled, 0 when packet FIRST is not queued.
    virtual int places(int first, size_t max_bytes, std::vector<PlacedPayload> *out,
                       std::shared_ptr<const Payloads> *payloads) = 0;
};

class PayloadWindow {
public:
    static constexpr size_t kMaxBytes = size_t{1} << 20;
    static constexpr size_t kFirstBatchBytes = 64 * 1024;

    // The payload of packet INDEX of the queue whose payloads are PAYLOADS
    // (compared only: what the window holds of others is dropped) into *OUT.
    // kNone, or what went wrong with the read (logged); a packet that is not
    // queued reads as kNone with an empty view and *queued false.
    ReadError get(int index, const Payloads *payloads, PlaceSource &source, std::span<const uint8_t> *out,
                  bool *queued);
    // Forgets what it holds, and gives back its memory.
    void reset();

    // Payload bytes held, and the memory taken for them: both stay within
    // kMaxBytes but for a packet larger than that.
    size_t held_bytes() const { return bytes_.size(); }
    size_t capacity_bytes() const { return bytes_.capacity(); }

private:
    bool holds(int index) const { return index >= first_ && index < first_ + count(); }
    int count() const { return static_cast<int>(starts_.size()) - 1; }
    ReadError refill(int index, PlaceSource &source, bool *queued);
    ReadError read_batch();

    std::shared_ptr<const Payloads> payloads_;
    std::vector<PlacedPayload> batch_;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> starts_;  // where each held payload begins in bytes_, and the end
    int first_ = 0;
    int next_expected_ = -1;  // the packet after the last batch
    size_t batch_bytes_ = kFirstBatchBytes;
};

}  // namespace tonedeck::payload
