// Display and debug texts of the platform layer's error types.
#include <gtest/gtest.h>

#include "pal/src/device_information/device_information_errors.hpp"
#include "pal/src/dhcp/dhcp_lease_error.hpp"
#include "pal/src/windows_wrappers/platform_errors.hpp"

namespace pal {
namespace {

// Each case may build its display and debug texts from different payloads. This lets display cover
// an edge payload (empty, 0, the largest 32-bit value) while debug covers quoting.
TEST(PlatformErrors, DisplayAndDebugTable) {
  struct Case {
    std::string display, debug, expected_display, expected_debug;
  };
  const Case cases[] = {
      {DhcpLeaseError::operating_system_error("x").display(), DhcpLeaseError::operating_system_error("x").debug(),
       "There was an error when trying to read the DHCP lease file: x", "OperatingSystemError(\"x\")"},
      {DhcpLeaseError::vornhelm_unexpected_error("u").display(), DhcpLeaseError::vornhelm_unexpected_error("u").debug(),
       "There was a vornhelm unexpected error : u", "VornhelmUnexpectedError(\"u\")"},
      {DhcpLeaseError::vornhelm_operational_error("").display(), DhcpLeaseError::vornhelm_operational_error("\"q\"").debug(),
       "There was a vornhelm operational error : ", "VornhelmOperationalError(\"\\\"q\\\"\")"},
      {SystemActivityError{"Device capacity value is unknown"}.display(), SystemActivityError{"a"}.debug(),
       "There was an unhandled error while trying to retrieve system activity: Device capacity value is unknown",
       "UnknownError(\"a\")"},
      {SystemInformationError{"t"}.display(), SystemInformationError{"t"}.debug(),
       "There was an unhandled error while trying to retrieve system information: t", "UnknownError(\"t\")"},
      {PalError::unsupported_wifi_channel(0).display(), PalError::unsupported_wifi_channel(196).debug(),
       "Wifi channel 0 not in supported network bands", "UnsupportedWifiChannel(196)"},
      {PalError::unsupported_wifi_frequency(4294967295u).display(), PalError::unsupported_wifi_frequency(1).debug(),
       "Wifi frequency 4294967295 not in supported network bands", "UnsupportedWifiFrequency(1)"},
      {PalError::ssid_parsing_error("[255]").display(), PalError::ssid_parsing_error("[255]").debug(),
       "Failed to parse ssid from bytes - [255]", "SsidParsingError(\"[255]\")"},
      {PalError::system_framework_error("").display(), PalError::system_framework_error("e").debug(),
       "Error during a system framework call: ", "SystemFrameworkError(\"e\")"},
  };
  // Display and debug are compared separately, so a failure shows which of the two texts differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
}

// to_tarnwick_error gives the kind OsCommandProgramError. Its message is "OS command program
// failure - " followed by the wrapped error's display text.
TEST(PlatformErrors, WindowsApiErrorWrapsIntoTheGeneralError) {
  // An empty payload still leaves the arrow and its trailing space.
  EXPECT_EQ(WindowsApiError{""}.display(), "Windows API Error -> ");
  const auto general = WindowsApiError{"No interfaces are reported as up."}.to_tarnwick_error();
  EXPECT_EQ(general.kind(), tarnwick::TarnwickError::Kind::OsCommandProgramError);
  EXPECT_EQ(general.message(), "OS command program failure - Windows API Error -> No interfaces are reported as up.");
}

}  // namespace
}  // namespace pal
