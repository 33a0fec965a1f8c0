// How the process gives memory back after a burst of work (thirty 4 MiB requests, a hundred slow
// calls at once) instead of keeping its peak for good.
//
// With glibc's defaults, freeing one large block raises the size from which blocks are mapped on
// their own (up to 32 MiB) and the free space an arena keeps before it trims; from then on every
// large message buffer is carved from an arena and stays there when freed, and each thread that
// allocated may have an arena of its own. Fixing the thresholds keeps large buffers mapped on their
// own (unmapped when freed), capping the arenas bounds what idle threads hold, and a trim after a
// burst returns the free pages inside the arenas.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarnwick::utils::memory {

struct AllocatorSettings {
  // Blocks from this size up are mapped on their own and unmapped when freed.
  std::size_t mmap_threshold = 128 * 1024;
  // Free space at the top of an arena beyond this is returned at once.
  std::size_t trim_threshold = 512 * 1024;
  // At most this many arenas; threads share them beyond it.
  int arena_max = 4;
};

// Applies the settings to the C library's allocator; call once at the start of a program, before
// its threads start. Does nothing where the allocator has no such settings.
void tune_allocator(const AllocatorSettings& settings = {});

// Returns the free memory the allocator holds (in every arena) to the system.
void release_free_memory();

// Work whose buffers are large (a request or reply of megabytes) leaves free pages inside the
// arenas that only a release returns. Each `note` moves the release to `quiet` after it, so a burst
// costs one release, made once it is over. A cheap handle: copies share one schedule.
class ReleaseAfterBurst {
 public:
  // Sizes from this up count as large work.
  static constexpr std::size_t large_bytes = 1024 * 1024;

  explicit ReleaseAfterBurst(asio::any_io_executor executor,
                             std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
  void note();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::utils::memory
