// Where the payloads of one open input are, and reading them back. A payload
// stays where its bytes already are when they are a byte range of the input's
// own file (the local file, or the cache file of an online track), checked
// once as the packet is queued; every other one goes to the store file, or,
// when no store file can be had, to memory. So a track's payloads cost no
// memory beyond the queue's small window, however long the track.
//
// Ownership and lifetime: one object per open input, made by open before the
// download thread starts and shared (std::shared_ptr) by the queue and by
// whoever reads back, so that a read in progress keeps its files open past a
// release of the queue.
//
// Threads and locks: place() belongs to the download thread. Reads come from
// any thread, with no lock held (never g_queue_mutex: a read may wait for the
// disk), for places that the reader learned from the queue under its lock;
// that lock orders them after the writes. The counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "queue/payload/memory_log.h"
#include "queue/payload/origin_file.h"
#include "queue/payload/store_file.h"

namespace tonedeck::payload {

enum class Source : uint8_t {
    kMemory = 0,
    kOrigin = 1,  // the input's own file
    kStore = 2,   // the store file
    kNone = 3,    // an empty payload
};

struct Place {
    Source source = Source::kNone;
    uint64_t offset = 0;  // in its source
    uint16_t check = 0;   // payload_check() of the bytes, for a file's
};

// The largest offset a place can hold (the index keeps 45 bits).
inline constexpr uint64_t kMaxPlaceOffset = (uint64_t{1} << 45) - 1;

class Payloads {
public:
    // STORE_DIR: where a store file goes if one is needed (store_directory()).
    explicit Payloads(std::string store_dir);
    ~Payloads();
    Payloads(const Payloads &) = delete;
    Payloads &operator=(const Payloads &) = delete;

    // The input's own file, before the first place(); null for none.
    void set_origin(std::unique_ptr<OriginFile> origin);

    // Puts a payload that the demuxer gave from byte POS of the input (-1:
    // unknown) where it will be read back from. false only when even memory
    // could not take it. The download thread's.
    bool place(std::span<const uint8_t> payload, int64_t pos, Place *out);

    // Reads dest.size() bytes of SOURCE at OFFSET: a run of payloads placed
    // one after another (no check; see intact()).
    ReadError read(Source source, uint64_t offset, std::span<uint8_t> dest, int *error) const;
    // Asks the kernel to have a run of a file's bytes ready for a read soon.
    void read_ahead(Source source, uint64_t offset, uint64_t size_bytes) const;
    // Whether BYTES, read back from PLACE, are the payload placed there.
    static bool intact(const Place &place, std::span<const uint8_t> bytes);
    // One payload, read and checked: kNone, or what went wrong (logged).
    ReadError read_payload(const Place &place, std::span<uint8_t> dest) const;
    // Logs what went wrong with a read back of SIZE bytes at PLACE, once per
    // input at error level (later ones at debug level: a player that pulls
    // on gets the same answer every time).
    void report(ReadError what, const Place &place, size_t size_bytes, int error) const;

    // Payloads that no file takes are held in memory up to a bound
    // (settings::payload_memory_bytes(), read when the object is made); past
    // it the download reads on only once payloads behind playback have been
    // dropped (their index stays, and a seek back to them fetches them anew).
    // Whether memory holds as much as its bound (the download thread's).
    bool memory_full() const { return memory_.held_bytes() >= memory_bound_bytes_; }
    uint64_t memory_bound_bytes() const { return memory_bound_bytes_; }
    // Where the next payload in memory would go (the download thread's).
    uint64_t memory_end() const { return memory_.size_bytes(); }
    // Drops what memory holds before OFFSET, in whole chunks: the download
    // thread's, with every reader of those payloads excluded (see
    // memory_log.h).
    void drop_memory_before(uint64_t offset);
    // Gives back the store file's room before OFFSET (its payloads are
    // gone from the index): the download thread's, every reader of them
    // excluded.
    void forget_store_before(uint64_t offset);
    // No store file from now on (the download thread's, before its first
    // place()): another reader of an input whose store file failed.
    void use_memory_only() { memory_only_ = true; }
    bool memory_only() const { return memory_only_; }
    // Whether the payload at PLACE can still be read back (not dropped).
    bool held(const Place &place) const {
        return place.source != Source::kMemory || place.offset >= memory_.begin_bytes();
    }

    // Payload bytes placed in each kind of source so far.
    struct Counts {
        uint64_t origin_bytes = 0;
        uint64_t store_bytes = 0;
        uint64_t memory_bytes = 0;
        uint64_t memory_held_bytes = 0;  // the memory's chunks
        uint64_t store_given_back_bytes = 0;  // the store file's hole at its start
    };
    Counts counts() const;
    const std::string &store_dir() const { return store_dir_; }

private:
    bool to_store(std::span<const uint8_t> payload, Place *out);

    const std::string store_dir_;
    const uint64_t memory_bound_bytes_;
    std::unique_ptr<OriginFile> origin_;
    std::unique_ptr<SameBytes> same_bytes_;  // the download thread's
    // Made at the first payload that needs it; set by the download thread
    // before any place in it is published.
    std::unique_ptr<StoreFile> store_;
    bool memory_only_ = false;  // the download thread's: no store file from now on
    MemoryLog memory_;

    std::atomic<uint64_t> origin_bytes_{0};
    std::atomic<uint64_t> store_bytes_{0};
    std::atomic<uint64_t> memory_bytes_{0};
    std::atomic<uint64_t> memory_held_bytes_{0};
    std::atomic<uint64_t> store_given_back_bytes_{0};
    mutable std::atomic<bool> reported_{false};
};

}  // namespace tonedeck::payload
