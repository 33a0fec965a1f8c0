/*
 * Builds the device reports from a Platform's services. It runs command queries through the
 * platform's shell host and reads processor, memory, thermal and process figures from its system
 * service. It takes the battery from its battery source and finds the connected interface among
 * its network interfaces. Both get_system_information and get_device_context call get_system_info,
 * so each of them runs the computer-information query again. get_system_info and
 * get_device_context return the first error they meet, while get_system_information and
 * collect_system_activity log or skip a fact that cannot be read and leave its field unset.
 */
#include "pal/src/device_information/common.hpp"

#include "runtime/src/utils/ascii.hpp"

#include <fmt/format.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "pal/src/device_information/battery.hpp"
#include "pal/src/device_information/system_facility.hpp"
#include "pal/src/ethernet_context/net_adapter.hpp"
#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/windows_wrappers/command_runner/linux_powershell_host.hpp"
#include "pal/src/windows_wrappers/command_runner/powershell.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::device_information {
namespace {

constexpr std::string_view kSystemInfoTarget = "pal::system_info";
constexpr std::string_view kCommonTarget = "pal::device_information::common";


tarnwick::json::Result<SystemInfo> read_system_info(std::string_view output) {
  using namespace tarnwick::json;
  // Position i in this table names the key whose value the callback stores through members[i]
  // below, so the two arrays must stay in the same order.
  static constexpr FieldSpec fields[] = {{"CsName", false}, {"OsName", false}, {"CsModel", false}};
  return from_str<SystemInfo>(output, [](Deserializer& d) -> Result<SystemInfo> {
    SystemInfo info;
    std::optional<std::string>* members[] = {&info.host_name, &info.os_name, &info.model_name};
    auto st = read_record(
        d, "SystemInfo", fields,
        [&](std::size_t i, Deserializer& f) {
          return store(*members[i], read_optional<std::string>(f, [](Deserializer& e) { return e.read_string(); }));
        },
        RecordOptions{Forms::ObjectOnly, false});
    // A failed record becomes the parse error, so the whole parse fails instead of giving a
    // partial SystemInfo.
    if (!st) return std::unexpected(std::move(st.error()));
    return info;
  });
}

// "<distribution version> (<kernel release>)", the two numbers a version is known by here.
std::optional<std::string> os_version(const Platform& platform) {
  auto version = windows_wrappers::os_release_value(platform.settings.os_release, "VERSION_ID");
  auto kernel = platform.system->kernel_release();
  // Either part may be missing on its own: VERSION_ID "22.04" with no kernel release gives "22.04
  // ()", and only a kernel release "6.8.0" gives " (6.8.0)"; with both missing there is no
  // version.
  if (!version && !kernel) return std::nullopt;
  return fmt::format("{} ({})", version.value_or(""), kernel.value_or(""));
}

// Used as a filter, so every reading at or below 0 °C, zero included, is logged as an error and
// reported false for the caller to drop.
bool component_temperature_is_positive(double celsius) {
  if (celsius > 0) return true;
  tarnwick::log::error(kCommonTarget, "Component temperature is below 0", {{"temperature", fmt::format("{}", celsius)}});
  return false;
}

}  // namespace

std::expected<SystemInfo, tarnwick::TarnwickError> get_system_info(const Platform& platform) {
  // A failure to run the query is passed through unchanged, while output that does not parse is
  // replaced by a parsing error that carries the raw output.
  auto output = windows_wrappers::run_command(*platform.powershell, windows_wrappers::kGetComputerInfo);
  if (!output) return std::unexpected(std::move(output.error()));
  tarnwick::log::trace(kSystemInfoTarget, "Get-ComputerInfo output: " + *output);
  auto info = read_system_info(*output);
  if (!info) return std::unexpected(tarnwick::TarnwickError::json_parsing_error("SystemInfo", *output));
  // The override is trimmed of ASCII spaces first, so a value of only blanks leaves the queried
  // model in place.
  if (platform.settings.hardware_model_override) {
    const std::string model(tarnwick::utils::trim_ascii_space(*platform.settings.hardware_model_override));
    if (!model.empty()) {
      tarnwick::log::debug(kSystemInfoTarget, "Overriding hardware model with QEV_ZERUZ_HARDWARE_MODEL: " + model);
      info->model_name = model;
    }
  }
  return *info;
}

tarnwick::SystemInformation::Response get_system_information(const Platform& platform) {
  tarnwick::SystemInformation::Response out;
  const auto brands = platform.system->processor_brands();
  // The CPU field takes the first logical processor's brand; with no processors listed it stays
  // unset.
  if (!brands.empty()) out.set_cpu_information(brands.front());
  // Shifting by 30 floors the byte count to whole GiB under a "GB" label: 16,642,998,272 bytes
  // gives "15 GB".
  if (auto total = platform.system->total_memory_bytes()) out.set_memory_information(fmt::format("{} GB", *total >> 30));
  if (auto info = get_system_info(platform)) {
    if (info->model_name) out.set_model(*info->model_name);
  } else {
    tarnwick::log::error(kCommonTarget, "Failed to get SystemInfo", {{"error", info.error().debug()}});
  }
  out.set_os_type("Linux");
  // A failed manufacturer query is skipped without logging.
  if (auto vendor = windows_wrappers::run_command(*platform.powershell, windows_wrappers::kGetManufacturer))
    out.set_manufacturer(std::string(tarnwick::utils::trim_ascii_space(*vendor)));
  if (auto version = os_version(platform)) out.set_os_version(*version);
  // The driver version is set only when an interface is connected and the adapter listing both
  // runs and parses; any failure on that path leaves it unset silently.
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  if (interface && *interface) {
    if (auto listing = windows_wrappers::run_command(*platform.powershell, windows_wrappers::kGetNetAdapter)) {
      if (auto adapters = ethernet_context::read_net_adapters(*listing)) {
        for (const auto& a : *adapters) {
          // Adapters are matched to the interface by friendly name, and the first match wins.
          if (a.interface_friendly_name != (*interface)->friendly_name) continue;
          out.set_wifi_driver_version(a.driver_version);
          break;
        }
      }
    }
  }
  return out;
}

std::expected<DeviceContext, tarnwick::TarnwickError> get_device_context(const Platform& platform) {
  // Unlike get_system_information, every failure here is returned: the system-info query, the
  // interface lookup, or finding no connected interface, which becomes
  // missing_default_network_interface.
  auto info = get_system_info(platform);
  if (!info) return std::unexpected(std::move(info.error()));
  tarnwick::log::trace("pal::device_context", "System info: " + debug_text(*info));
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  if (!interface) return std::unexpected(std::move(interface.error()));
  if (!*interface) return std::unexpected(tarnwick::TarnwickError::missing_default_network_interface());
  tarnwick::log::trace("pal::device_context", "Default interface: " + network_interface::debug_text(**interface));
  DeviceContext context;
  // The IP address stays unset when the interface has none; the MAC address is always copied.
  if ((*interface)->ip_address) context.ip_address = (*interface)->ip_address->to_string();
  context.mac_address = (*interface)->mac_address;
  context.computer_name = info->host_name;
  // The version gets a "Linux " prefix here, e.g. "Linux 22.04 (6.8.0)", unlike the plain form in
  // the system information report.
  if (auto version = os_version(platform)) context.os_version = "Linux " + *version;
  return context;
}

std::expected<tarnwick::SystemActivity::Response, std::string> collect_system_activity(const Platform& platform) {
  tarnwick::SystemActivity::Response out;
  if (auto battery = first_battery(*platform.batteries)) {
    if (auto refreshed = refresh_battery(*platform.batteries, *battery)) {
      // The level is state_of_charge times 100, so a charge fraction of 0.5 reports 50.
      out.set_battery_level(state_of_charge(*battery) * 100.0f);
    } else {
      // One unreadable figure does not cost the caller all the others.
      tarnwick::log::warn(kCommonTarget, "Failed to refresh the battery; battery level left out", {{"error", refreshed.error().display()}});
    }
  }
  // The first CPU sample is taken here, so the measured interval spans the memory and thermal
  // reads as well as the 200 ms sleep.
  const auto before = platform.system->cpu_times();
  const auto total = platform.system->total_memory_bytes();
  const auto available = platform.system->available_memory_bytes();
  std::vector<double> temperatures = platform.system->thermal_celsius();
  std::erase_if(temperatures, [](double t) { return !component_temperature_is_positive(t); });
  // The mean of the kept Celsius readings is converted to kelvin: readings of 40 and 50 give 45 +
  // 273.15 = 318.15.
  if (!temperatures.empty())
    out.set_device_temperature(
        static_cast<float>(std::accumulate(temperatures.begin(), temperatures.end(), 0.0) / static_cast<double>(temperatures.size()) + 273.15));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = platform.system->cpu_times();
  // If no samples were read, or the processor count changed between samples, utilization is left
  // out, since entries are paired by index.
  if (!after.empty() && after.size() == before.size()) {
    double sum = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const double busy = static_cast<double>(after[i].busy - before[i].busy);
      const double all = static_cast<double>(after[i].total - before[i].total);
      // Each processor's share is its busy ticks over all its ticks between samples, and one whose
      // total did not advance counts as 0%. For example, busy 100→150 and total 1000→1100 gives
      // 50%, and these shares are averaged over the processors.
      sum += all > 0 ? busy / all * 100.0 : 0.0;
    }
    out.set_cpu_utilization(static_cast<float>(sum / static_cast<double>(after.size())));
  }
  // min keeps an available figure above the total from wrapping the unsigned subtraction; a total
  // of 8 GiB with 2 GiB available gives 75%.
  if (total && available && *total > 0)
    out.set_memory_utilization(static_cast<float>(static_cast<double>(*total - std::min(*available, *total)) / static_cast<double>(*total) * 100.0));
  // Every path returns the report; no error value is produced here.
  return out;
}

tarnwick::AppActivity get_app_activity(const Platform& platform) {
  tarnwick::AppActivity out;
  // Process figures are set only when the agent's own process can be read; the system-wide fields
  // below are set regardless.
  if (auto p = platform.system->own_process()) {
    out.set_cpu_usage(p->cpu_usage);
    out.set_memory_bytes(p->memory_bytes);
    out.set_virtual_memory_bytes(p->virtual_memory_bytes);
    out.set_total_read_bytes(p->total_read_bytes);
    out.set_total_written_bytes(p->total_written_bytes);
    out.set_accumulated_cpu_time(p->accumulated_cpu_time_ms);
    out.set_run_time(p->run_time_s);
  }
  // An unknown total memory is reported as 0.
  out.set_system_memory_bytes(platform.system->total_memory_bytes().value_or(0));
  // Cores are counted as the per-processor time entries, so this is 0 when none can be read.
  out.set_system_cpu_cores(static_cast<std::uint32_t>(platform.system->cpu_times().size()));
  return out;
}

}  // namespace pal::device_information
