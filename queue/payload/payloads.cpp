/*
 * Decides for each payload which of three sources will hold it, and reads it back from the place
 * it recorded. place() tries the origin file, then the store file, then memory, and the resulting
 * Place is all that a later read needs. Payloads in files carry a check that intact() compares
 * after the read; those in memory do not. A store failure switches the object to memory for good,
 * while places already given out in the store file stay readable. Counters mirror the amounts, so
 * that counts() touches none of the sources.
 */
#include "queue/payload/payloads.h"

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "queue/payload/check.h"

namespace tonedeck::payload {

namespace {

const char *errno_text(int negative_errno) { return std::strerror(-negative_errno); }

}  // namespace

Payloads::Payloads(std::string store_dir)
    : store_dir_(std::move(store_dir)), memory_bound_bytes_(settings::payload_memory_bytes()) {}
Payloads::~Payloads() = default;

void Payloads::set_origin(std::unique_ptr<OriginFile> origin) {
    origin_ = std::move(origin);
    // SameBytes refers to *origin_, so the two are replaced together.
    same_bytes_ = origin_ ? std::make_unique<SameBytes>(*origin_) : nullptr;
}

bool Payloads::place(std::span<const uint8_t> payload, int64_t pos, Place *out) {
    // Settled here so that to_store() never sees an empty payload.
    if (payload.empty()) {
        *out = Place{};
        return true;
    }
    // A position of -1 or one beyond 45 bits cannot be recorded as an origin place, so such a
    // payload is stored instead. So is one whose bytes differ from the file's, for instance
    // because the demuxer altered them.
    if (same_bytes_ && pos >= 0 && static_cast<uint64_t>(pos) <= kMaxPlaceOffset &&
        same_bytes_->at(static_cast<uint64_t>(pos), payload)) {
        *out = Place{Source::kOrigin, static_cast<uint64_t>(pos), payload_check(payload)};
        // Relaxed is enough, as no other data is published through the counters.
        origin_bytes_.fetch_add(payload.size(), std::memory_order_relaxed);
        return true;
    }
    if (!memory_only_ && to_store(payload, out)) return true;
    const int64_t at = memory_.append(payload);
    if (at < 0) return false;
    *out = Place{Source::kMemory, static_cast<uint64_t>(at), 0};
    memory_bytes_.fetch_add(payload.size(), std::memory_order_relaxed);
    // A copy for counts(), which can then leave memory_ to the download thread.
    memory_held_bytes_.store(memory_.held_bytes(), std::memory_order_relaxed);
    return true;
}

bool Payloads::to_store(std::span<const uint8_t> payload, Place *out) {
    // Created on first need, so a track whose payloads all match its origin never makes a store
    // file.
    if (!store_) {
        int error = 0;
        store_ = StoreFile::create(store_dir_, &error);
        if (!store_) {
            LOGW("store directory %s cannot take the store file (%s): this track's payloads stay in memory",
                 store_dir_.c_str(), errno_text(error));
            // Keeps later packets from trying, and logging, the same failure again.
            memory_only_ = true;
            return false;
        }
    }
    // Tests the offset of the payload's last byte: 500 bytes appended at 1000 end at 1499. The - 1
    // relies on a payload that is not empty. Past the limit, -EFBIG takes the same path as a
    // failed write.
    const int64_t at = store_->size_bytes() + payload.size() - 1 <= kMaxPlaceOffset ? store_->append(payload) : -EFBIG;
    if (at < 0) {
        LOGW("store file in %s: a write failed (%s); the rest of this track's payloads stay in memory",
             store_dir_.c_str(), errno_text(static_cast<int>(at)));
        // store_ is kept, because earlier places still point into it.
        memory_only_ = true;
        return false;
    }
    *out = Place{Source::kStore, static_cast<uint64_t>(at), payload_check(payload)};
    store_bytes_.fetch_add(payload.size(), std::memory_order_relaxed);
    return true;
}

ReadError Payloads::read(Source source, uint64_t offset, std::span<uint8_t> dest, int *error) const {
    *error = 0;
    switch (source) {
    // An empty payload has nothing to read, and dest is left untouched.
    case Source::kNone: return ReadError::kNone;
    case Source::kMemory: return memory_.read(offset, dest) ? ReadError::kNone : ReadError::kFailed;
    case Source::kOrigin:
        if (!origin_) return ReadError::kFailed;
        return origin_->read(offset, dest, error);
    case Source::kStore: {
        if (!store_) return ReadError::kFailed;
        *error = store_->read(offset, dest);
        // Nobody else has the store file: a short read is the disk's fault.
        return *error == 0 ? ReadError::kNone : ReadError::kFailed;
    }
    }
    return ReadError::kFailed;
}

// Memory needs no preparation, so other sources are ignored.
void Payloads::read_ahead(Source source, uint64_t offset, uint64_t size_bytes) const {
    if (source == Source::kOrigin && origin_) origin_->read_ahead(offset, size_bytes);
    if (source == Source::kStore && store_) store_->read_ahead(offset, size_bytes);
}

bool Payloads::intact(const Place &place, std::span<const uint8_t> bytes) {
    // place() records a check of 0 for memory, which must not be compared with the bytes.
    if (place.source == Source::kMemory || place.source == Source::kNone) return true;
    return payload_check(bytes) == place.check;
}

// dest must be exactly as long as the payload, since the check covers all of its bytes.
ReadError Payloads::read_payload(const Place &place, std::span<uint8_t> dest) const {
    int error = 0;
    ReadError r = read(place.source, place.offset, dest, &error);
    if (r == ReadError::kNone && !intact(place, dest)) r = ReadError::kChanged;
    if (r != ReadError::kNone) report(r, place, dest.size(), error);
    return r;
}

void Payloads::report(ReadError what, const Place &place, size_t size_bytes, int error) const {
    // exchange() returns the old value, so with several threads failing at once just one logs at
    // error level. Call this with failures only: kNone would use up that one message before the
    // switch returns.
    const bool first = !reported_.exchange(true, std::memory_order_relaxed);
    const int prio = first ? ANDROID_LOG_ERROR : ANDROID_LOG_DEBUG;
    const char *file = place.source == Source::kOrigin && origin_ ? origin_->name().c_str() : "the store file";
    const auto at = static_cast<unsigned long long>(place.offset);
    switch (what) {
    case ReadError::kNone: return;
    case ReadError::kCut:
        __android_log_print(prio, LOG_TAG, "%s was cut short under the player: the packet of %zu bytes at byte %llu is gone",
                            file, size_bytes, at);
        return;
    case ReadError::kChanged:
        __android_log_print(prio, LOG_TAG,
                            "%s was changed under the player: the %zu bytes at byte %llu are no longer the packet's",
                            file, size_bytes, at);
        return;
    case ReadError::kFailed:
        __android_log_print(prio, LOG_TAG, "reading back the packet of %zu bytes at byte %llu of %s failed: %s",
                            size_bytes, at, file, error < 0 ? errno_text(error) : "no such file");
        return;
    }
}

void Payloads::drop_memory_before(uint64_t offset) {
    memory_.drop_before(offset);
    memory_held_bytes_.store(memory_.held_bytes(), std::memory_order_relaxed);
}

// Each counter is loaded by itself, so while the download runs the values may come from slightly
// different moments.
Payloads::Counts Payloads::counts() const {
    Counts c;
    c.origin_bytes = origin_bytes_.load(std::memory_order_relaxed);
    c.store_bytes = store_bytes_.load(std::memory_order_relaxed);
    c.memory_bytes = memory_bytes_.load(std::memory_order_relaxed);
    c.memory_held_bytes = memory_held_bytes_.load(std::memory_order_relaxed);
    c.store_given_back_bytes = store_given_back_bytes_.load(std::memory_order_relaxed);
    return c;
}

}  // namespace tonedeck::payload

namespace tonedeck::payload {

void Payloads::forget_store_before(uint64_t offset) {
    if (store_ == nullptr) return;
    store_->punch_before(offset);
    // Stores the file's own total instead of adding to it, so repeated calls with one offset do
    // not count the room twice.
    store_given_back_bytes_.store(store_->punched_bytes(), std::memory_order_relaxed);
}

}  // namespace tonedeck::payload
