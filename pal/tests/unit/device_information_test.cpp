// Battery, system activity and system information on fake sysfs and procfs trees.
#include <gtest/gtest.h>

#include "pal/src/device_information/battery.hpp"
#include "pal/src/device_information/common.hpp"
#include "pal/tests/support/fake_platform.hpp"
#include "pal/tests/support/log_capture.hpp"

namespace pal::device_information {
namespace {

using namespace pal::testing;

// Writes a Battery supply with energies in µWh and power in µW. Full capacity is 50,000,000, so an
// energy_now of 25,000,000 gives a charge of 0.5 of the full capacity, not of the 60,000,000
// design value. power_now of 7,500,000 reads as 7.5 and voltage_now of 12,000,000 reads as 12.0.
void write_battery(const FakeMachine& m, const std::string& name, const std::string& status, long long now_uwh) {
  const std::string dir = "sys/class/power_supply/" + name + "/";
  m.tree.write(dir + "type", "Battery\n");
  m.tree.write(dir + "present", "1\n");
  m.tree.write(dir + "status", status + "\n");
  m.tree.write(dir + "energy_now", std::to_string(now_uwh) + "\n");
  m.tree.write(dir + "energy_full", "50000000\n");
  m.tree.write(dir + "energy_full_design", "60000000\n");
  m.tree.write(dir + "voltage_now", "12000000\n");
  m.tree.write(dir + "power_now", "7500000\n");
  m.tree.write(dir + "technology", "Li-ion\n");
}

// Sets up a machine with 16,777,216 kB of memory, of which 4,194,304 kB is available, so
// utilisation is (16 − 4) / 16 = 75 %; MemFree is not used for this. It also has two processors
// with one model name and two thermal zones at 45 and 55 °C. A third zone reads 0.
void write_machine(const FakeMachine& m) {
  m.tree.write("proc/stat", "cpu  10 0 10 80 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0\nintr 1\n");
  m.tree.write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n");
  m.tree.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU @ 2.0GHz\n\nprocessor\t: 1\nmodel name\t: Test CPU @ 2.0GHz\n");
  m.tree.write("proc/sys/kernel/osrelease", "6.1.0-test\n");
  m.tree.write("proc/sys/kernel/hostname", "ws-17\n");
  m.tree.write("os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  m.tree.write("sys/class/thermal/thermal_zone0/temp", "45000\n");
  m.tree.write("sys/class/thermal/thermal_zone1/temp", "55000\n");
  m.tree.write("sys/class/thermal/thermal_zone2/temp", "0\n");
}

// The Mains supply and the battery scoped as Device are both passed over, and BAT0 is the one
// returned.
TEST(Battery, FindsTheMachinesBattery) {
  FakeMachine m;
  // A mouse's battery and a mains supply come first in the listing; neither is the machine's.
  m.tree.write("sys/class/power_supply/AC/type", "Mains\n");
  write_battery(m, "BAT0", "Discharging", 25000000);
  write_battery(m, "A-mouse", "Discharging", 1000);
  m.tree.write("sys/class/power_supply/A-mouse/scope", "Device\n");
  PowerSupplyBatterySource source(m.settings.sysfs_root);
  auto battery = first_battery(source);
  ASSERT_TRUE(battery.has_value());
  EXPECT_EQ(battery->id, "BAT0");
  EXPECT_EQ(battery->state, BatteryState::Discharging);
  EXPECT_EQ(battery->technology, BatteryTechnology::LithiumIon);
  EXPECT_FLOAT_EQ(battery->energy_rate, 7.5f);
  EXPECT_FLOAT_EQ(battery->voltage, 12.0f);
  // The charge is 25,000,000 / 50,000,000 = 0.5.
  EXPECT_FLOAT_EQ(state_of_charge(*battery), 0.5f);

  // An energy_now of 99,000,000 against a full capacity of 50,000,000 would be 1.98, and
  // refresh_battery rereads BAT0 by its id.
  m.tree.write("sys/class/power_supply/BAT0/energy_now", "99000000\n");
  ASSERT_TRUE(refresh_battery(source, *battery).has_value());
  EXPECT_FLOAT_EQ(state_of_charge(*battery), 1.0f) << "clamped to a full charge";
}

TEST(Battery, RefreshReadsTheDeviceItFound) {
  FakeMachine m;
  // The first supply reports only a percentage (relative capacities) and is skipped.
  m.tree.write("sys/class/power_supply/BAT0/type", "Battery\n");
  m.tree.write("sys/class/power_supply/BAT0/capacity", "90\n");
  write_battery(m, "BAT1", "Discharging", 10000000);
  PowerSupplyBatterySource source(m.settings.sysfs_root);
  auto battery = first_battery(source);
  ASSERT_TRUE(battery.has_value());
  EXPECT_EQ(battery->id, "BAT1");
  m.tree.write("sys/class/power_supply/BAT1/energy_now", "40000000\n");
  // The refresh reads BAT1, the device that was found: 40,000,000 / 50,000,000 = 0.8.
  ASSERT_TRUE(refresh_battery(source, *battery).has_value());
  EXPECT_FLOAT_EQ(state_of_charge(*battery), 0.8f);
}

TEST(Battery, StatesAndChemistry) {
  // Charging outranks Critical and Critical outranks Discharging. PowerOnLine alone maps to its
  // own state, and no bits at all give Unknown.
  EXPECT_EQ(state_from_power_bits(kCharging | kCritical), BatteryState::Charging);
  EXPECT_EQ(state_from_power_bits(kCritical | kDischarging), BatteryState::Critical);
  EXPECT_EQ(state_from_power_bits(kPowerOnLine), BatteryState::PowerOnLine);
  EXPECT_EQ(state_from_power_bits(0), BatteryState::Unknown);
  // The four chemistry bytes are matched without regard to case, so all three spellings give
  // LithiumIon.
  for (const char* c : {"LION", "LiOn", "lion"})
    EXPECT_EQ(technology_from_chemistry({std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2]), std::uint8_t(c[3])}),
              BatteryTechnology::LithiumIon);
  EXPECT_EQ(technology_from_chemistry({'N', 'i', 'M', 'H'}), BatteryTechnology::NickelMetalHydride);
  EXPECT_EQ(technology_from_chemistry({'x', 'y', 'z', 'w'}), BatteryTechnology::Unknown);
}

TEST(SystemActivity, FiguresOfTheMachine) {
  FakeMachine m;
  write_machine(m);
  write_battery(m, "BAT0", "Charging", 25000000);
  LogCapture log;
  // Expected values: a charge of 0.5 reports as a level of 50. The 45 and 55 °C zones average to
  // 50 °C, reported in kelvin. The zone reading 0 is left out of that average and logged once.
  auto activity = collect_system_activity(*m.build());
  ASSERT_TRUE(activity.has_value()) << activity.error();
  EXPECT_FLOAT_EQ(activity->battery_level(), 50.0f);
  EXPECT_FLOAT_EQ(activity->memory_utilization(), 75.0f);
  EXPECT_FLOAT_EQ(activity->device_temperature(), static_cast<float>(50.0 + 273.15));
  EXPECT_EQ(log.count("Component temperature is below 0"), 1u);
  // CPU utilisation is present, but CPU temperature and OS disk figures are not produced from this
  // tree.
  EXPECT_TRUE(activity->has_cpu_utilization());
  EXPECT_FALSE(activity->has_cpu_temperature());
  EXPECT_FALSE(activity->has_os_disk_utilization());
}

TEST(SystemActivity, NoBatteryAndUnreadableBattery) {
  FakeMachine m;
  write_machine(m);
  // With no power_supply entries the battery level is absent, while the rest of the activity is
  // still filled in.
  auto without = collect_system_activity(*m.build());
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->has_battery_level());
  EXPECT_TRUE(without->has_memory_utilization());

  // A battery whose capacity is already unknown at the first reading is no battery.
  write_battery(m, "BAT0", "Discharging", 25000000);
  // Without energy_now the battery's capacity is unknown at discovery, and the level is left out.
  std::filesystem::remove(m.tree.root() / "sys/class/power_supply/BAT0/energy_now");
  auto unknown = collect_system_activity(*m.build());
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_battery_level());
}

// A source whose battery stops answering between the first reading and the refresh.
class VanishingBattery final : public BatterySource {
 public:
  // devices() lists the real sysfs batteries, while every read(), which serves the refresh, fails.
  explicit VanishingBattery(std::string root) : real_(std::move(root)) {}
  std::vector<BatteryDevice> devices() const override { return real_.devices(); }
  std::expected<BatteryDevice, BatteryError> read(const std::string&) const override {
    return std::unexpected(BatteryError{"Device capacity value is unknown"});
  }

 private:
  PowerSupplyBatterySource real_;
};

// A failed refresh logs a warning and leaves out only the battery level. The other figures are
// still collected.
TEST(SystemActivity, FailedRefreshLeavesTheLevelOut) {
  FakeMachine m;
  write_machine(m);
  write_battery(m, "BAT0", "Discharging", 25000000);
  auto platform = m.build();
  // Replacing the battery source after build() means collection uses VanishingBattery instead of
  // the sysfs source.
  platform->batteries = std::make_shared<VanishingBattery>(m.settings.sysfs_root);
  LogCapture log;
  auto activity = collect_system_activity(*platform);
  ASSERT_TRUE(activity.has_value());
  EXPECT_FALSE(activity->has_battery_level());
  EXPECT_TRUE(activity->has_memory_utilization());
  EXPECT_TRUE(log.has(tarnwick::log::Level::Warn, "Failed to refresh the battery; battery level left out"));
}

TEST(SystemInformation, FactsAndOverride) {
  FakeMachine m;
  write_machine(m);
  // CsModel is null, so no model is reported, and the unknown key X is accepted. The manufacturer
  // command returns only a line break.
  m.commands[std::string(kGetComputerInfo)] = ProgramOutput{0, R"({"CsName":"ws-17","OsName":"Debian","CsModel":null,"X":[]})", ""};
  m.commands[std::string(kGetManufacturer)] = ProgramOutput{0, "\r\n", ""};
  m.commands[std::string(kGetNetAdapter)] = ProgramOutput{
      0, R"({"Name":"eth0","InterfaceGuid":"g","DriverVersion":"7.1","FullDuplex":true,"MediaConnectState":1,"InterfaceType":6})", ""};
  auto info = get_system_information(*m.build());
  EXPECT_EQ(info.cpu_information(), "Test CPU @ 2.0GHz");
  // 16,777,216 kB of memory is reported as "16 GB".
  EXPECT_EQ(info.memory_information(), "16 GB");
  EXPECT_FALSE(info.has_model());
  EXPECT_TRUE(info.has_manufacturer());
  EXPECT_EQ(info.manufacturer(), "") << "a line break only is an empty manufacturer, not an absent one";
  EXPECT_EQ(info.os_type(), "Linux");
  // The OS version joins VERSION_ID from os-release with the kernel release in parentheses.
  EXPECT_EQ(info.os_version(), "12 (6.1.0-test)");
  // The driver version is taken from the adapter query even though its InterfaceType is 6 and it
  // is named eth0.
  EXPECT_EQ(info.wifi_driver_version(), "7.1") << "the wired adapter's driver version";
  EXPECT_FALSE(info.has_os_disk_information());

  // The override is trimmed. Only spaces gives no model, and "  Model X  " becomes "Model X".
  m.settings.hardware_model_override = "   ";
  EXPECT_FALSE(get_system_information(*m.build()).has_model());
  m.settings.hardware_model_override = "  Model X  ";
  EXPECT_EQ(get_system_information(*m.build()).model(), "Model X");

  // Output that is not JSON makes get_system_info fail with the raw text in its message.
  // get_system_information still returns, without a model, and logs an Error.
  m.commands[std::string(kGetComputerInfo)] = ProgramOutput{0, "not json", ""};
  LogCapture log;
  auto failed = get_system_info(*m.build());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Unable to parse type SystemInfo from string not json");
  EXPECT_FALSE(get_system_information(*m.build()).has_model());
  EXPECT_TRUE(log.has(tarnwick::log::Level::Error, "Failed to get SystemInfo"));
}

TEST(SystemInformation, DeviceContextAndLinuxAnswers) {
  FakeMachine m;
  write_machine(m);
  m.tree.write("sys/class/dmi/id/product_name", "Model 9\n");
  m.tree.write("sys/class/dmi/id/sys_vendor", "Vendor Inc.\n");
  auto platform = m.build();
  // Uses the Linux host in place of scripted commands. Its answers come from the DMI files and
  // from os-release's PRETTY_NAME.
  platform->powershell = std::make_shared<LinuxPowerShellHost>(m.settings);
  auto info = get_system_info(*platform);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info, (SystemInfo{"ws-17", "Debian GNU/Linux 12 (bookworm)", "Model 9"}));
  EXPECT_EQ(get_system_information(*platform).manufacturer(), "Vendor Inc.");
  auto device = get_device_context(*platform);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->ip_address, "10.0.0.5");
  EXPECT_EQ(device->computer_name, "ws-17");
  // The device context's OS version puts the OS type in front of the same version text.
  EXPECT_EQ(device->os_version, "Linux 12 (6.1.0-test)");
  // A second platform shares the host but has an empty interface listing, so no default interface
  // exists and the device context fails.
  auto p2 = m.build();
  p2->powershell = platform->powershell;
  p2->interfaces = std::make_shared<FixtureInterfaceListing>(std::vector<ListingEntry>{});
  EXPECT_EQ(get_device_context(*p2).error().message(), "No default network interface found");
}

}  // namespace
}  // namespace pal::device_information

namespace pal::device_information {
namespace {

using rpc::service::PalService;
using rpc::service::Request;

TEST(DeviceInformationHandlers, SystemActivityAndInformation) {
  FakeMachine m;
  write_machine(m);
  write_battery(m, "BAT0", "Full", 50000000);
  m.commands[std::string(kGetComputerInfo)] = ProgramOutput{0, R"({"CsName":"ws-17","OsName":"Debian","CsModel":"M1"})", ""};
  // Installs the machine so that the PalService handlers collect from it.
  m.install();
  auto activity = run_handler([](const PalService& s) { return s.get_system_activity(Request<rpc::service::Empty>{}); });
  ASSERT_TRUE(activity.has_value()) << activity.error().error_message();
  // The battery's energy_now equals its full capacity of 50,000,000, so the level is 100.
  EXPECT_FLOAT_EQ(activity->battery_level(), 100.0f);
  EXPECT_FLOAT_EQ(activity->memory_utilization(), 75.0f);
  auto information = run_handler([](const PalService& s) { return s.get_system_information(Request<rpc::service::Empty>{}); });
  ASSERT_TRUE(information.has_value());
  EXPECT_EQ(information->model(), "M1");
  EXPECT_EQ(information->os_type(), "Linux");
  // Only the computer-info command is scripted here, so the manufacturer query fails and the field
  // is absent. This contrasts with the empty-but-present value from a bare line break.
  EXPECT_FALSE(information->has_manufacturer()) << "a failed manufacturer query leaves the field out";
}

// A platform whose collection cannot complete: the handler reports the blocking task's failure.
class BrokenSystem final : public BatterySource {
 public:
  // Listing the devices throws, so collection cannot finish normally.
  std::vector<BatteryDevice> devices() const override { throw std::runtime_error("device list broke"); }
  std::expected<BatteryDevice, BatteryError> read(const std::string&) const override { return std::unexpected(BatteryError{"x"}); }
};

TEST(DeviceInformationHandlers, BlockingTaskFailure) {
  FakeMachine m;
  write_machine(m);
  auto platform = m.build();
  platform->batteries = std::make_shared<BrokenSystem>();
  // The modified platform is installed directly because its battery source was replaced after
  // build().
  install_platform(platform);
  auto activity = run_handler([](const PalService& s) { return s.get_system_activity(Request<rpc::service::Empty>{}); });
  ASSERT_FALSE(activity.has_value());
  // The thrown message is wrapped twice: first by the blocking task, then by the handler, which
  // reports UNKNOWN.
  EXPECT_EQ(activity.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(activity.error().error_message(),
            "There was an unhandled error while trying to retrieve system activity: Blocking task failed while collecting "
            "system activity: device list broke");
}

}  // namespace
}  // namespace pal::device_information

namespace pal::device_information {
namespace {

TEST(AppActivity, OwnProcessOnTheRealProcfs) {
  // Default settings read the live /proc of the test process itself, so the figures are only
  // checked against bounds.
  PlatformSettings settings;  // the machine's own /proc
  auto platform = Platform::linux_platform(settings);
  const auto activity = get_app_activity(*platform);
  EXPECT_TRUE(activity.has_memory_bytes());
  EXPECT_GT(activity.memory_bytes(), 0u);
  EXPECT_TRUE(activity.has_run_time());
  EXPECT_GT(activity.system_memory_bytes(), activity.memory_bytes());
  EXPECT_GE(activity.system_cpu_cores(), 1u);

  FakeMachine m;  // a tree without this process: only the machine's figures
  write_machine(m);
  // The fake tree has no entry for this process, so CPU usage is absent. Its 16,777,216 kB is 16
  // << 30 bytes, and its two processor entries give 2 cores.
  const auto machine_only = get_app_activity(*m.build());
  EXPECT_FALSE(machine_only.has_cpu_usage());
  EXPECT_EQ(machine_only.system_memory_bytes(), 16ULL << 30);
  EXPECT_EQ(machine_only.system_cpu_cores(), 2u);
}

}  // namespace
}  // namespace pal::device_information
