// Single words that threads share without a lock. The exported globals stay
// plain C objects (their exported form); every access that may race goes
// through std::atomic_ref, relaxed: each word stands alone, and whatever must
// be seen together with others is published under a lock.
#pragma once

#include <atomic>

namespace tonedeck {

template <typename T>
inline T relaxed_load(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <typename T>
inline void relaxed_store(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}

}  // namespace tonedeck
