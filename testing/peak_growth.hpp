// How much this process's resident size peaked above what it was when the watch began: for tests
// that bound what a hostile input may cost the process. The kernel's peak is reset when the watch
// begins, so one test's peak does not carry into the next.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace tarnwick::testing {

class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = status_kib("VmRSS:");
  }
  std::size_t kib() const {
    const std::size_t peak = status_kib("VmHWM:");
    return peak > start_kib_ ? peak - start_kib_ : 0;
  }
  std::size_t mib() const { return kib() / 1024; }

 private:
  static std::size_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
  }
  std::size_t start_kib_ = 0;
};

}  // namespace tarnwick::testing
