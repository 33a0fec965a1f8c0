// What the device reports read from the machine: processors and their load, memory, thermal
// sensors, the operating system and the agent's own process. On Linux from procfs and sysfs under
// the settings' roots; tests give fake trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pal/src/settings/platform_settings.hpp"

namespace pal::device_information {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct ProcessFigures {
  float cpu_usage = 0;  // percent of one processor, averaged over the process's life
  std::uint64_t memory_bytes = 0, virtual_memory_bytes = 0, total_read_bytes = 0, total_written_bytes = 0;
  std::uint64_t accumulated_cpu_time_ms = 0, run_time_s = 0;
};

class SystemFacility {
 public:
  explicit SystemFacility(const PlatformSettings& settings)
      : procfs_(settings.procfs_root), sysfs_(settings.sysfs_root) {}

  // One entry per logical processor: its brand string ("" when it reports none).
  std::vector<std::string> processor_brands() const;
  // Per logical processor, in order.
  std::vector<CpuTimes> cpu_times() const;
  std::optional<std::uint64_t> total_memory_bytes() const;
  std::optional<std::uint64_t> available_memory_bytes() const;
  // Degrees Celsius of every thermal zone that reads.
  std::vector<double> thermal_celsius() const;
  std::optional<std::string> kernel_release() const;
  std::optional<ProcessFigures> own_process() const;

 private:
  std::string procfs_;
  std::string sysfs_;
};

}  // namespace pal::device_information
