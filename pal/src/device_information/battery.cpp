/*
 * Reads batteries from the Linux power_supply class under sysfs_root_. devices lists every supply
 * in sorted path order, keeps the machine batteries and tags them from 1; read rereads one supply
 * by name with tag 0. read_supply converts kernel units to mWh, mV and mW, and take_readings
 * converts those to joules, volts and watts in a Battery. first_battery fills a Battery from the
 * first device with absolute capacity, and refresh_battery later rereads it by id.
 */
#include "pal/src/device_information/battery.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/src/windows_wrappers/linux_files.hpp"

namespace pal::device_information {
namespace {

namespace fs = std::filesystem;
using windows_wrappers::read_number;
const auto read_text = [](const fs::path& p) { return windows_wrappers::read_trimmed(p); };



// Clamps to 0..0xFFFFFFFE, so -5 gives 0 and 0xFFFFFFFF is never produced.
std::uint32_t clamp_u32(long long v) { return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, 0xFFFFFFFE)); }

// A supply counts when its type is Battery, it is not marked absent (a missing present file still
// counts), and its scope is not Device.
bool is_machine_battery(const fs::path& supply) {
  if (read_text(supply / "type") != "Battery") return false;
  if (auto present = read_number(supply / "present"); present && *present == 0) return false;
  return read_text(supply / "scope") != "Device";
}

// The kernel reports energies in µWh, charges in µAh, voltages in µV, power in µW.
std::expected<BatteryDevice, BatteryError> read_supply(const fs::path& supply, std::uint32_t tag) {
  // Checked again here because read accepts any name and the supply may have gone.
  if (!fs::exists(supply) || !is_machine_battery(supply)) return std::unexpected(BatteryError{"The battery is no longer present"});
  BatteryDevice d;
  d.id = supply.filename().string();
  d.tag = tag;
  const auto voltage_uv = read_number(supply / "voltage_now");
  // The design voltage falls back to the current voltage, then to 0.
  const auto design_voltage_uv = read_number(supply / "voltage_min_design").value_or(voltage_uv.value_or(0));
  // Prefers the energy file, converting µWh to mWh by dividing by 1000. Otherwise it multiplies
  // charge by voltage: 3,000,000 µAh at 11,400,000 µV gives 3e6 * 1.14e7 / 1e9 = 34,200 mWh. With
  // neither file, or no voltage, the value is missing.
  const auto energy = [&](const char* energy_file, const char* charge_file, long long volts_uv) -> std::optional<long long> {
    if (auto e = read_number(supply / energy_file)) return *e / 1000;
    if (auto c = read_number(supply / charge_file); c && volts_uv > 0) return static_cast<long long>(static_cast<double>(*c) * volts_uv / 1e9);
    return std::nullopt;
  };
  const auto now = energy("energy_now", "charge_now", voltage_uv.value_or(0));
  const auto full = energy("energy_full", "charge_full", design_voltage_uv);
  const auto design = energy("energy_full_design", "charge_full_design", design_voltage_uv);
  // With only a percentage, designed and full are both 100, so capacity reads as a percentage of
  // them.
  if (!now && !full && read_number(supply / "capacity")) {
    // Only a percentage: capacities are relative.
    d.information.capabilities |= kCapacityRelative;
    d.information.designed_capacity = d.information.full_charged_capacity = 100;
    d.status.capacity = clamp_u32(*read_number(supply / "capacity"));
  } else {
    // The design capacity falls back to the full capacity when there is no design value.
    d.information.designed_capacity = clamp_u32(design.value_or(full.value_or(0)));
    d.information.full_charged_capacity = clamp_u32(full.value_or(0));
    if (now) d.status.capacity = clamp_u32(*now);
  }
  const std::string technology = read_text(supply / "technology").value_or("");
  static const std::pair<std::string_view, std::string_view> chemistry[] = {
      {"Li-ion", "LION"}, {"Li-poly", "LIPO"}, {"NiMH", "NIMH"}, {"NiCd", "NICD"}, {"LiFe", "LIFE"}, {"LiMn", "LIMN"}};
  // Each code fills all four bytes of chemistry; an unlisted technology leaves the array as it
  // was.
  for (auto [name, code] : chemistry)
    if (technology == name) std::copy(code.begin(), code.end(), d.information.chemistry.begin());
  d.information.cycle_count = clamp_u32(read_number(supply / "cycle_count").value_or(0));
  if (voltage_uv) d.status.voltage = clamp_u32(*voltage_uv / 1000);
  const std::string status = read_text(supply / "status").value_or("");
  // Charging also marks the supply as on line power; Full and Not charging mark on line only.
  if (status == "Charging") d.status.power_state |= kCharging | kPowerOnLine;
  if (status == "Discharging") d.status.power_state |= kDischarging;
  if (status == "Full" || status == "Not charging") d.status.power_state |= kPowerOnLine;
  if (read_text(supply / "capacity_level") == "Critical") d.status.power_state |= kCritical;
  std::optional<long long> power_uw = read_number(supply / "power_now");
  if (!power_uw) {
    if (auto current = read_number(supply / "current_now"); current && voltage_uv)
      power_uw = static_cast<long long>(static_cast<double>(*current) * *voltage_uv / 1e6);
  }
  // Power goes from µW to mW, with the sign taken from discharging. power_now 15,000,000 while
  // discharging gives -15000, stored as the two's-complement uint32. The current_now path computes
  // µA * µV / 1e6 first.
  if (power_uw) {
    long long mw = std::llabs(*power_uw) / 1000;
    if (d.status.power_state & kDischarging) mw = -mw;
    d.status.rate = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp<long long>(mw, -0x7FFFFFFF, 0x7FFFFFFF)));
  }
  if (auto temp = read_number(supply / "temp")) d.temperature = clamp_u32(*temp + 2731);  // tenths of °C to tenths of K
  d.device_name = read_text(supply / "model_name");
  d.vendor = read_text(supply / "manufacturer");
  d.serial_number = read_text(supply / "serial_number");
  return d;
}

// Fails on unknown capacity or voltage, leaving b partly written. mWh times 3.6 gives joules, so
// 34,200 mWh becomes 123,120 J. mV and mW times 0.001 give volts and watts, and tenths of K times
// 0.1 give K.
std::expected<void, BatteryError> take_readings(const BatteryDevice& device, Battery& b) {
  if (device.status.capacity == kUnknownCapacity) return std::unexpected(BatteryError{"Device capacity value is unknown"});
  if (device.status.voltage == kUnknownVoltage) return std::unexpected(BatteryError{"Device voltage value is unknown"});
  if (device.temperature) b.temperature = static_cast<float>(*device.temperature) * 0.1f;
  b.state = state_from_power_bits(device.status.power_state);
  b.energy_rate = device.status.rate == kUnknownRate
                      ? 0.0f
                      : static_cast<float>(std::abs(static_cast<double>(static_cast<std::int32_t>(device.status.rate))) * 0.001);
  b.energy_full_design = static_cast<float>(device.information.designed_capacity) * 3.6f;
  b.energy_full = static_cast<float>(device.information.full_charged_capacity) * 3.6f;
  b.cycle_count = device.information.cycle_count != 0 ? std::optional(device.information.cycle_count) : std::nullopt;
  b.energy = static_cast<float>(device.status.capacity) * 3.6f;
  b.voltage = static_cast<float>(device.status.voltage) * 0.001f;
  return {};
}

}  // namespace

// A directory error ends the listing quietly with what was read so far. Sorting keeps tags stable
// across calls: with BAT0 and BAT1 both batteries, they get 1 and 2. Tags count only the kept
// supplies.
std::vector<BatteryDevice> PowerSupplyBatterySource::devices() const {
  std::vector<fs::path> supplies;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs_root_ + "/class/power_supply", ec), end; !ec && it != end; it.increment(ec))
    supplies.push_back(it->path());
  std::ranges::sort(supplies);
  std::vector<BatteryDevice> out;
  for (const auto& s : supplies)
    if (auto d = read_supply(s, static_cast<std::uint32_t>(out.size() + 1))) out.push_back(std::move(*d));
  return out;
}

std::expected<BatteryDevice, BatteryError> PowerSupplyBatterySource::read(const std::string& id) const {
  // Rejects names that could step outside the power_supply directory.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::unexpected(BatteryError{"No such battery"});
  return read_supply(fs::path(sysfs_root_) / "class" / "power_supply" / id, 0);
}

// Bits are checked in priority order, so charging wins over critical, and critical over
// discharging.
BatteryState state_from_power_bits(std::uint32_t bits) {
  if (bits & kCharging) return BatteryState::Charging;
  if (bits & kCritical) return BatteryState::Critical;
  if (bits & kDischarging) return BatteryState::Discharging;
  if (bits & kPowerOnLine) return BatteryState::PowerOnLine;
  return BatteryState::Unknown;
}

// The four bytes are lowercased before lookup, so "LION" written by read_supply matches "lion".
BatteryTechnology technology_from_chemistry(const std::array<std::uint8_t, 4>& chemistry) {
  std::string text;
  for (auto c : chemistry) text += static_cast<char>(std::tolower(c));
  static const std::pair<std::string_view, BatteryTechnology> table[] = {
      {"lion", BatteryTechnology::LithiumIon},       {"li-i", BatteryTechnology::LithiumIon},
      {"li-ion", BatteryTechnology::LithiumIon},     {"pbac", BatteryTechnology::LeadAcid},
      {"pb", BatteryTechnology::LeadAcid},           {"lip", BatteryTechnology::LithiumPolymer},
      {"lipo", BatteryTechnology::LithiumPolymer},   {"li-poly", BatteryTechnology::LithiumPolymer},
      {"nimh", BatteryTechnology::NickelMetalHydride}, {"nicd", BatteryTechnology::NickelCadmium},
      {"nizn", BatteryTechnology::NickelZinc},       {"life", BatteryTechnology::LithiumIronPhosphate},
      {"ram", BatteryTechnology::RechargeableAlkalineManganese}};
  for (auto [name, technology] : table)
    if (text == name) return technology;
  return BatteryTechnology::Unknown;
}

// Devices with only a relative capacity are skipped; only the first device with an absolute
// capacity is tried.
std::optional<Battery> first_battery(const BatterySource& source) {
  for (const BatteryDevice& device : source.devices()) {
    if (device.information.capabilities & kCapacityRelative) continue;
    Battery b;
    b.id = device.id;
    b.tag = device.tag;
    b.device_name = device.device_name;
    b.vendor = device.vendor;
    b.serial_number = device.serial_number;
    b.technology = technology_from_chemistry(device.information.chemistry);
    if (!take_readings(device, b)) return std::nullopt;  // the first battery's failure ends the search
    return b;
  }
  return std::nullopt;
}

std::expected<void, BatteryError> refresh_battery(const BatterySource& source, Battery& battery) {
  auto device = source.read(battery.id);
  if (!device) return std::unexpected(std::move(device.error()));
  return take_readings(*device, battery);
}

// Returns 0 when energy_full is zero, negative or NaN; otherwise 100 J of 400 J gives 0.25,
// clamped to 0..1.
float state_of_charge(const Battery& b) {
  if (!(b.energy_full > 0)) return 0.0f;
  return std::clamp(b.energy / b.energy_full, 0.0f, 1.0f);
}

}  // namespace pal::device_information
