// The machine's battery and its charge, read in the battery class driver's terms (capacities in
// mWh, voltage in mV, rate in mW, power-state bits), so the rules below run unchanged on every
// source. On Linux a battery is a power supply of type Battery, present, whose scope is not Device
// (a mouse's battery is not the machine's).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pal::device_information {

inline constexpr std::uint32_t kCapacityRelative = 0x40000000;
inline constexpr std::uint32_t kUnknownCapacity = 0xFFFFFFFF;
inline constexpr std::uint32_t kUnknownVoltage = 0xFFFFFFFF;
inline constexpr std::uint32_t kUnknownRate = 0x80000000;
inline constexpr std::uint32_t kPowerOnLine = 1, kDischarging = 2, kCharging = 4, kCritical = 8;

struct BatteryInformation {
  std::uint32_t capabilities = 0;
  std::array<std::uint8_t, 4> chemistry{};
  std::uint32_t designed_capacity = 0;  // mWh
  std::uint32_t full_charged_capacity = 0;
  std::uint32_t cycle_count = 0;
};

struct BatteryStatus {
  std::uint32_t power_state = 0;
  std::uint32_t capacity = kUnknownCapacity;  // mWh
  std::uint32_t voltage = kUnknownVoltage;    // mV
  std::uint32_t rate = kUnknownRate;          // mW, as a signed 32-bit value
};

struct BatteryError {
  std::string text;
  const std::string& display() const { return text; }
};

// One battery device: what it reports when asked.
struct BatteryDevice {
  std::string id;  // which device, for refreshing the same one
  std::uint32_t tag = 0;
  BatteryInformation information;
  BatteryStatus status;
  std::optional<std::uint32_t> temperature;  // tenths of a kelvin
  std::optional<std::string> device_name, vendor, serial_number;
};

class BatterySource {
 public:
  virtual ~BatterySource() = default;
  virtual std::vector<BatteryDevice> devices() const = 0;
  // The device named `id` read anew, or why it cannot be.
  virtual std::expected<BatteryDevice, BatteryError> read(const std::string& id) const = 0;
};

// /sys/class/power_supply under the given sysfs root.
class PowerSupplyBatterySource final : public BatterySource {
 public:
  explicit PowerSupplyBatterySource(std::string sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}
  std::vector<BatteryDevice> devices() const override;
  std::expected<BatteryDevice, BatteryError> read(const std::string& id) const override;

 private:
  std::string sysfs_root_;
};

enum class BatteryState { Unknown, Charging, Discharging, Critical, PowerOnLine };
enum class BatteryTechnology {
  Unknown, LithiumIon, LeadAcid, LithiumPolymer, NickelMetalHydride, NickelCadmium, NickelZinc,
  LithiumIronPhosphate, RechargeableAlkalineManganese
};

struct Battery {
  std::string id;
  std::uint32_t tag = 0;
  std::optional<std::string> device_name, vendor, serial_number;
  BatteryTechnology technology = BatteryTechnology::Unknown;
  BatteryState state = BatteryState::Unknown;
  float energy = 0, energy_full = 0, energy_full_design = 0;  // J
  float energy_rate = 0;                                      // W
  float voltage = 0;                                          // V
  std::optional<float> temperature;                           // K
  std::optional<std::uint32_t> cycle_count;
};

BatteryState state_from_power_bits(std::uint32_t bits);
BatteryTechnology technology_from_chemistry(const std::array<std::uint8_t, 4>& chemistry);

// The first usable battery; none when there is none or its readings fail.
std::optional<Battery> first_battery(const BatterySource& source);
// Re-reads the same device's readings into `battery`.
std::expected<void, BatteryError> refresh_battery(const BatterySource& source, Battery& battery);
// energy / energy_full, clamped to 0..1.
float state_of_charge(const Battery& battery);

}  // namespace pal::device_information
