// Payloads kept in memory, where no store file can take them: bytes appended
// one after another into chunks of 1 MiB, addressed by their offset in the
// whole. The chunks are found through a two-level table that never moves,
// so a reader never meets a table being copied, and growth copies nothing.
//
// The bytes before a point can be dropped, whole chunks at a time, so that
// what memory holds stays bounded however long the track: the offsets of
// what is left do not change.
//
// Threads: one writer appends and drops; any thread reads ranges that an
// append has returned, once it has learned of the append through a lock (the
// queue's). A drop must exclude every reader of what it drops (the engine
// holds its decoder's and its queue's lock across it); begin_bytes() may be
// read by anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace tonedeck::payload {

class MemoryLog {
public:
    static constexpr size_t kChunkBytes = size_t{1} << 20;
    static constexpr size_t kChunksPerTable = 1024;
    static constexpr size_t kTables = 1024;  // 1 TiB in all

    MemoryLog();
    ~MemoryLog();
    MemoryLog(const MemoryLog &) = delete;
    MemoryLog &operator=(const MemoryLog &) = delete;

    // The offset of the appended bytes, or -ENOMEM (nothing appended).
    int64_t append(std::span<const uint8_t> bytes);
    // Copies an appended range into DEST; false (DEST untouched) when a drop
    // has taken some of it.
    bool read(uint64_t offset, std::span<uint8_t> dest) const;
    // Frees the chunks that lie wholly before OFFSET.
    void drop_before(uint64_t offset);
    // Where the bytes still held begin.
    uint64_t begin_bytes() const { return begin_bytes_.load(std::memory_order_acquire); }

    uint64_t size_bytes() const { return end_bytes_; }  // the writer's
    // Bytes of the chunks held now (the writer's).
    uint64_t held_bytes() const { return (chunks_ - dropped_chunks_) * kChunkBytes; }

private:
    uint8_t *chunk(size_t index) const;
    bool add_chunk();

    std::unique_ptr<std::unique_ptr<uint8_t[]>[]> tables_[kTables];
    uint64_t end_bytes_ = 0;
    size_t chunks_ = 0;
    size_t dropped_chunks_ = 0;  // the first chunks, freed
    std::atomic<uint64_t> begin_bytes_{0};
};

}  // namespace tonedeck::payload
