// A watch on the test binary's heap (it replaces the global operator new and delete): while it is
// on, it records the largest single allocation and whether any block given back still held a
// marker text.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::testing {

class AllocationWatch {
 public:
  // `marker`: at most 63 bytes, looked for in every block freed while the watch is on.
  explicit AllocationWatch(std::string_view marker = {});
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  std::size_t largest_allocation() const;
  bool marker_freed() const;
};

}  // namespace tarnwick::testing
