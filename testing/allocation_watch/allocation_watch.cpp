/*
 * Replaces the global operator new and delete for the whole test binary so that AllocationWatch
 * can watch the heap. Every allocation goes through allocate and every free through release. While
 * the watch is on, allocate raises g_largest to the request size, and release searches the block
 * for the marker before freeing it. The constructor copies the marker and resets both results, and
 * only then turns the watch on. The destructor turns it off and clears the marker length.
 */
#include "testing/allocation_watch/allocation_watch.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> g_on{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<bool> g_marker_freed{false};
// Not on the heap, so the watch never finds its own copy.
char g_marker[64];
std::size_t g_marker_size = 0;

void* allocate(std::size_t n) {
  if (g_on.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen, and the loop stops once n is no longer
    // larger. Example: seen 100, n 300 stores 300; a later n 200 exits at once.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, so one byte is requested instead, which keeps a null result meaning
  // real failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  // The search covers the block's whole usable size, which can exceed the size asked for, so bytes
  // past the request are searched as well.
  if (p && g_on.load(std::memory_order_relaxed) && g_marker_size > 0 &&
      ::memmem(p, ::malloc_usable_size(p), g_marker, g_marker_size) != nullptr)
    g_marker_freed.store(true, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The non-throwing forms too: one left to the default would pair its memory with our delete.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace tarnwick::testing {

AllocationWatch::AllocationWatch(std::string_view marker) {
  g_marker_size = std::min(marker.size(), sizeof g_marker);
  if (g_marker_size > 0) std::memcpy(g_marker, marker.data(), g_marker_size);
  // Both results are reset before g_on is set, so no count from an earlier watch leaks in.
  g_largest = 0;
  g_marker_freed = false;
  g_on = true;
}

AllocationWatch::~AllocationWatch() {
  g_on = false;
  g_marker_size = 0;
}

std::size_t AllocationWatch::largest_allocation() const { return g_largest.load(); }
bool AllocationWatch::marker_freed() const { return g_marker_freed.load(); }

}  // namespace tarnwick::testing
