// How much this process's memory peaked above what it was when the watch began: for tests that
// bound what a hostile input may cost the process.
//
// In a plain build that is the resident size (VmHWM over VmRSS; the kernel's peak is reset when the
// watch begins, so one test's peak does not carry into the next). Two things a machine adds are
// kept out of it: transparent huge pages are turned off for the process, so a machine whose setting
// is "always" does not round the heap's growth up to 2 MiB pages, and the allocator's arenas are
// capped as the programs cap them, so how many arenas a test's threads spread over (each keeping
// its own free blocks) does not depend on the number of cores.
//
// Under AddressSanitizer the resident size also holds the sanitizer's shadow pages, its quarantine
// of freed blocks and its own allocator's rounding, which vary from machine to machine. There the
// watch counts the bytes the program has allocated and not yet freed instead, through the
// sanitizer's allocation hooks: what the code under test asked for, whichever allocator serves it.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "runtime/src/utils/memory_release.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface; GCC ships no header for it.
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace tarnwick::testing {

#if defined(__SANITIZE_ADDRESS__)
namespace peak_growth_detail {

// The bytes allocated less the bytes freed since the hooks were installed, and their peak since the
// last reset. Signed: a block allocated before the hooks and freed after takes the count below its
// start, which is harmless, since a watch counts from wherever the count stands when it begins.
// Inline variables, so every file of a test program shares one count.
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void on_allocate(const volatile void*, std::size_t size) {
  const auto bytes = static_cast<std::int64_t>(size);
  const std::int64_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

inline void on_free(const volatile void* p) {
  // The hook runs before the block is released, so its size can still be asked for.
  const auto size = static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  live.fetch_sub(size, std::memory_order_relaxed);
}

inline void install_once() {
  static const bool installed = [] {
    __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free);
    return true;
  }();
  (void)installed;
}

}  // namespace peak_growth_detail
#endif

class PeakGrowth {
 public:
  PeakGrowth() {
    static const bool settled = [] {
      prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#if defined(__GLIBC__)
      mallopt(M_ARENA_MAX, utils::memory::AllocatorSettings{}.arena_max);
#endif
      return true;
    }();
    (void)settled;
#if defined(__SANITIZE_ADDRESS__)
    peak_growth_detail::install_once();
    start_bytes_ = peak_growth_detail::live.load();
    peak_growth_detail::peak.store(start_bytes_);
#else
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = status_kib("VmRSS:");
#endif
  }
  std::size_t kib() const {
#if defined(__SANITIZE_ADDRESS__)
    const std::int64_t peak = peak_growth_detail::peak.load();
    return peak > start_bytes_ ? static_cast<std::size_t>(peak - start_bytes_) / 1024 : 0;
#else
    const std::size_t peak = status_kib("VmHWM:");
    return peak > start_kib_ ? peak - start_kib_ : 0;
#endif
  }
  std::size_t mib() const { return kib() / 1024; }

 private:
#if defined(__SANITIZE_ADDRESS__)
  std::int64_t start_bytes_ = 0;
#else
  static std::size_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
  }
  std::size_t start_kib_ = 0;
#endif
};

}  // namespace tarnwick::testing
