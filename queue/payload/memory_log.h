// Payloads kept in memory, where no store file can take them: bytes appended
// one after another into chunks of 1 MiB, addressed by their offset in the
// whole. The chunks are found through a two-level table that never moves,
// so a reader never meets a table being copied, and growth copies nothing.
//
// Threads: one writer appends; any thread reads ranges that an append has
// returned, once it has learned of the append through a lock (the queue's).
#pragma once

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
    // Copies an appended range into DEST.
    void read(uint64_t offset, std::span<uint8_t> dest) const;

    uint64_t size_bytes() const { return end_bytes_; }  // the writer's
    // Bytes of the chunks taken so far (the writer's).
    uint64_t held_bytes() const { return chunks_ * kChunkBytes; }

private:
    uint8_t *chunk(size_t index) const;
    bool add_chunk();

    std::unique_ptr<std::unique_ptr<uint8_t[]>[]> tables_[kTables];
    uint64_t end_bytes_ = 0;
    size_t chunks_ = 0;
};

}  // namespace tonedeck::payload
