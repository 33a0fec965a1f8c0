/*
 * Reads the machine figures from procfs and sysfs text files under the roots the facility was
 * built with, parsing each file afresh on every call with no cached state. Unreadable files give
 * empty lists or no value rather than errors. own_process combines the process's stat, status and
 * io files with the system uptime to derive its CPU and lifetime figures.
 */
#include "pal/src/device_information/system_facility.hpp"

#include <algorithm>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/src/windows_wrappers/linux_files.hpp"

namespace pal::device_information {
namespace {

namespace fs = std::filesystem;
using windows_wrappers::read_file;


// Scans "name value unit" lines and matches only a name that is exactly the key plus a colon, so
// "MemTotal" does not match a longer name. Values are in KiB and are converted to bytes, e.g.
// 16252928 gives 16642998272.
std::optional<std::uint64_t> meminfo_bytes(const std::string& procfs, std::string_view key) {
  std::ifstream in(procfs + "/meminfo");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    // The rest of the line, usually the unit, is discarded so that the next read starts at a name.
    std::getline(in, unit);
    if (name.size() == key.size() + 1 && name.starts_with(key) && name.back() == ':') return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> SystemFacility::processor_brands() const {
  std::vector<std::string> out;
  std::ifstream in(procfs_ + "/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // Each "processor" line opens a new entry and a later "model name" line fills in the latest
    // one, so a processor without a model name keeps an empty brand.
    if (key == "processor") out.emplace_back();
    if (key == "model name" && !out.empty() && colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.back() = value;
    }
  }
  return out;
}

std::vector<CpuTimes> SystemFacility::cpu_times() const {
  std::vector<CpuTimes> out;
  std::ifstream in(procfs_ + "/stat");
  std::string line;
  while (std::getline(in, line)) {
    // Only per-processor lines such as "cpu0" pass; the aggregate "cpu" line has no digit after
    // the prefix and is skipped.
    if (!line.starts_with("cpu") || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::uint64_t v[8] = {};
    // The first eight counters are summed, and any counter missing from the line stays 0.
    for (auto& x : v) fields >> x;
    CpuTimes t;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];  // idle and iowait
    out.push_back(t);
  }
  return out;
}

std::optional<std::uint64_t> SystemFacility::total_memory_bytes() const { return meminfo_bytes(procfs_, "MemTotal"); }
std::optional<std::uint64_t> SystemFacility::available_memory_bytes() const { return meminfo_bytes(procfs_, "MemAvailable"); }

std::vector<double> SystemFacility::thermal_celsius() const {
  std::vector<fs::path> zones;
  std::error_code ec;
  // A directory error ends the listing but keeps the zones found so far, and sorting gives them a
  // stable order.
  for (fs::directory_iterator it(sysfs_ + "/class/thermal", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("thermal_zone")) zones.push_back(it->path());
  std::ranges::sort(zones);
  std::vector<double> out;
  for (const auto& z : zones) {
    auto text = read_file((z / "temp").string());
    if (!text) continue;
    long long milli = 0;
    const char* begin = text->data();
    auto [p, e] = std::from_chars(begin, begin + text->size(), milli);
    // Zone files hold millidegrees, so "45000" gives 45.0; zones that are unreadable or not
    // numeric are skipped.
    if (e == std::errc()) out.push_back(static_cast<double>(milli) / 1000.0);
  }
  return out;
}

std::optional<std::string> SystemFacility::kernel_release() const {
  auto text = read_file(procfs_ + "/sys/kernel/osrelease");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

std::optional<ProcessFigures> SystemFacility::own_process() const {
  const std::string self = procfs_ + "/" + std::to_string(::getpid());
  auto stat = read_file(self + "/stat");
  auto uptime = read_file(procfs_ + "/uptime");
  if (!stat || !uptime) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')', so fields are split after the
  // last ')', and the +2 skips that parenthesis and the space after it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() < 22) return std::nullopt;  // fields from "state" (3) on: utime 14, stime 15, starttime 22
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // f[0] is stat field 3, so field n is f[n - 3]: utime 14 and stime 15 are f[11] and f[12], and
  // starttime 22 is f[19], all in clock ticks.
  const double cpu_s = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  const double started_s = std::stod(f[19]) / ticks;
  // Run time is the uptime minus the start time, floored at 0.
  const double run_s = std::max(0.0, std::stod(*uptime) - started_s);
  ProcessFigures p;
  p.accumulated_cpu_time_ms = static_cast<std::uint64_t>(cpu_s * 1000.0);
  p.run_time_s = static_cast<std::uint64_t>(run_s);
  // Averaged over the whole run: 30 s of CPU over 120 s of run time gives 25%.
  p.cpu_usage = run_s > 0 ? static_cast<float>(cpu_s / run_s * 100.0) : 0.0f;
  std::ifstream status(self + "/status");
  std::string key;
  std::uint64_t kib = 0;
  std::string rest;
  while (status >> key) {
    // VmRSS and VmData are in kB and are scaled by 1024.
    if (key == "VmRSS:" && status >> kib) p.memory_bytes = kib * 1024;
    else if (key == "VmData:" && status >> kib) p.virtual_memory_bytes = kib * 1024;
    std::getline(status, rest);
  }
  std::ifstream io(self + "/io");
  std::uint64_t value = 0;
  while (io >> key >> value) {
    // rchar and wchar are taken as byte counts.
    if (key == "rchar:") p.total_read_bytes = value;
    if (key == "wchar:") p.total_written_bytes = value;
  }
  return p;
}

}  // namespace pal::device_information
