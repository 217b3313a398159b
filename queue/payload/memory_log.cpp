/*
 * Appending reserves every chunk it needs through add_chunk(), then copies the bytes in pieces
 * split at chunk edges; reading walks the same split. Dropping frees chunks from the front and
 * publishes the new beginning, which read() checks before it touches a chunk.
 */
#include "queue/payload/memory_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace tonedeck::payload {

MemoryLog::MemoryLog() = default;
MemoryLog::~MemoryLog() = default;

uint8_t *MemoryLog::chunk(size_t index) const { return tables_[index / kChunksPerTable][index % kChunksPerTable].get(); }

// Chunk 1024 is slot 0 of table 1. On failure chunks_ stays put, and a table already made serves
// the next try.
bool MemoryLog::add_chunk() {
    const size_t table = chunks_ / kChunksPerTable;
    if (table >= kTables) return false;
    if (!tables_[table]) {
        tables_[table].reset(new (std::nothrow) std::unique_ptr<uint8_t[]>[kChunksPerTable]);
        if (!tables_[table]) return false;
    }
    tables_[table][chunks_ % kChunksPerTable].reset(new (std::nothrow) uint8_t[kChunkBytes]);
    if (!tables_[table][chunks_ % kChunksPerTable]) return false;
    chunks_++;
    return true;
}

int64_t MemoryLog::append(std::span<const uint8_t> bytes) {
    const uint64_t needed_end = end_bytes_ + bytes.size();
    // Every chunk first, so that a failure leaves the log as it was.
    while (chunks_ * kChunkBytes < needed_end) {
        // Chunks added before the failure stay counted, so the next append uses them.
        if (!add_chunk()) return -ENOMEM;
    }
    const uint64_t at = end_bytes_;
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t offset = at + done;
        const size_t in_chunk = static_cast<size_t>(offset % kChunkBytes);
        // Three bytes at offset 1048574 split into two for chunk 0 and one for chunk 1.
        const size_t n = std::min(bytes.size() - done, kChunkBytes - in_chunk);
        std::memcpy(chunk(static_cast<size_t>(offset / kChunkBytes)) + in_chunk, bytes.data() + done, n);
        done += n;
    }
    end_bytes_ = needed_end;
    return static_cast<int64_t>(at);
}

void MemoryLog::drop_before(uint64_t offset) {
    // Rounds down: offset 2.5 MiB of 5 MiB gives 2, so the chunk holding the offset stays.
    const size_t until = static_cast<size_t>(std::min<uint64_t>(offset, end_bytes_) / kChunkBytes);
    while (dropped_chunks_ < until && dropped_chunks_ < chunks_) {
        tables_[dropped_chunks_ / kChunksPerTable][dropped_chunks_ % kChunksPerTable].reset();
        dropped_chunks_++;
    }
    begin_bytes_.store(static_cast<uint64_t>(dropped_chunks_) * kChunkBytes, std::memory_order_release);
}

bool MemoryLog::read(uint64_t offset, std::span<uint8_t> dest) const {
    // Only the front is checked; the range's end must lie within appended bytes.
    if (offset < begin_bytes()) return false;
    size_t done = 0;
    while (done < dest.size()) {
        const uint64_t at = offset + done;
        const size_t in_chunk = static_cast<size_t>(at % kChunkBytes);
        const size_t n = std::min(dest.size() - done, kChunkBytes - in_chunk);
        std::memcpy(dest.data() + done, chunk(static_cast<size_t>(at / kChunkBytes)) + in_chunk, n);
        done += n;
    }
    return true;
}

}  // namespace tonedeck::payload
