#include "runtime/src/utils/memory_release.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::utils::memory {

void tune_allocator(const AllocatorSettings& settings) {
#if defined(__GLIBC__)
  // Setting a threshold explicitly also turns off glibc's raising of it after large frees.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(settings.mmap_threshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(settings.trim_threshold));
  mallopt(M_ARENA_MAX, settings.arena_max);
#else
  (void)settings;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

struct ReleaseAfterBurst::State {
  State(asio::any_io_executor executor, std::chrono::milliseconds wait)
      : strand(asio::make_strand(std::move(executor))), timer(strand), quiet(wait) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::chrono::milliseconds quiet;
};

ReleaseAfterBurst::ReleaseAfterBurst(asio::any_io_executor executor, std::chrono::milliseconds quiet)
    : state_(std::make_shared<State>(std::move(executor), quiet)) {}

void ReleaseAfterBurst::note() {
  asio::post(state_->strand, [state = state_] {
    // A new expiry cancels the wait before it: only the last note of a burst releases.
    state->timer.expires_after(state->quiet);
    state->timer.async_wait([](std::error_code ec) {
      if (!ec) release_free_memory();
    });
  });
}

}  // namespace tarnwick::utils::memory
