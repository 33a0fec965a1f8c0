// The process's WLAN client: one initialisation, its registrations and start-up scan, and the
// suspend/resume events on its broadcast.
#include <gtest/gtest.h>

#include <algorithm>

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/tests/support/log_capture.hpp"
#include "pal/tests/support/wlan_world.hpp"

namespace pal {
namespace {

using tarnwick::log::Level;

// Counts exact matches in the scripted world's call log, so a second open or registration would
// show up as a count above one even though the full sequence is checked only once.
std::size_t calls_named(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

// A first init creates the process-wide client and issues its calls in a fixed order; a second
// init still returns success but only logs a warning and reuses the same instance without new
// calls.
TEST(WindowsApiClient, InitialisesOnceWithItsRegistrationsAndStartupScan) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  auto world = testing::install_world(machine, testing::kCorpNetWorld);
  // try_get reports a missing client as null; checking it before init lets the later pointer
  // comparisons show that init created the instance.
  EXPECT_EQ(WindowsApiClient::try_get(), nullptr);
  // Captures logs from here on, so the reinitialise warning is counted across both init calls.
  testing::LogCapture logs;

  ASSERT_TRUE(WindowsApiClient::init().has_value());
  const WindowsApiClient* first = WindowsApiClient::try_get();
  ASSERT_NE(first, nullptr);
  // The corp-net world opens successfully, so the stored handle is nonzero; compare the
  // failed-open case, where it stays 0.
  EXPECT_NE(first->handle(), 0u);
  EXPECT_EQ(&WindowsApiClient::get(), first);
  // Opening comes before both registrations, and the start-up scan of the Wi-Fi interface made
  // connected by connect_by_wifi comes last.
  EXPECT_EQ(world->calls(), (std::vector<std::string>{"open", "register_power", "register", "scan wlan0"}));

  // Reinitialising is not an error: the result still has a value, and the first instance survives.
  ASSERT_TRUE(WindowsApiClient::init().has_value());
  EXPECT_EQ(WindowsApiClient::try_get(), first);
  EXPECT_EQ(logs.count("Attempted to reinitialize windows API client"), 1u);
  EXPECT_EQ(calls_named(world->calls(), "open"), 1u);
  EXPECT_EQ(calls_named(world->calls(), "register"), 1u);
  EXPECT_EQ(calls_named(world->calls(), "register_power"), 1u);
}

// A failed open and a failed power registration do not fail init; the client is kept with handle
// 0, and the power failure is logged with its system message.
TEST(WindowsApiClient, FailedOpenAndPowerRegistrationStillSucceed) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  // Both the open and the power registration are scripted to fail with the same code, and a
  // source-8 code-26 notification is scheduled right away.
  auto world = testing::install_world(machine, R"({"open_handle": 1062, "power_registration": 1062,
      "interfaces": [{"name": "wlan0"}],
      "notifications": [{"after_ms": 0, "source": 8, "code": 26}]})");
  testing::LogCapture logs;
  ASSERT_TRUE(WindowsApiClient::init().has_value());
  // A failed open leaves a zero handle rather than an error.
  EXPECT_EQ(WindowsApiClient::get().handle(), 0u);
  EXPECT_TRUE(logs.has(Level::Error,
                       "Failed to register suspend/resume notification: The service has not been started. (0x80070426)"));
  // The WLAN registration and the scan are still asked for; on handle 0 both fail.
  EXPECT_EQ(world->calls(), (std::vector<std::string>{"open", "register_power", "register", "scan wlan0"}));
  // Subscribing still works on the zero-handle client, but with registration failed the scheduled
  // notification never arrives, so the 300 ms wait ends with Empty.
  auto receiver = WindowsApiClient::get().subscribe_wlan_notifications();
  EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(300)).error().kind, windows_wrappers::RecvError::Kind::Empty);
}

// With no interfaces, nothing is connected, so init warns and skips the scan but still succeeds.
TEST(WindowsApiClient, WithoutConnectedInterfaceTheStartupScanIsSkipped) {
  testing::FakeMachine machine;
  machine.interfaces = {};
  auto world = testing::install_world(machine, testing::kCorpNetWorld);
  testing::LogCapture logs;
  ASSERT_TRUE(WindowsApiClient::init().has_value());
  EXPECT_TRUE(logs.has(Level::Warn, "Failed to retrieve connected wireless interface for AP Scan Windows API Error -> "
                                    "No connected network interface found"));
  // The scan call is absent from the log, not merely failed.
  EXPECT_EQ(calls_named(world->calls(), "scan wlan0"), 0u);
}

// The power callback always returns 0; it warns when there is no client or no subscriber, and
// otherwise queues a decoded event for each receiver.
TEST(WindowsApiClient, PowerEventsReachSubscribersOrAreDropped) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  testing::LogCapture logs;
  // Called before any client exists in this test; the event cannot be delivered and is only warned
  // about.
  EXPECT_EQ(power::power_event_callback(4), 0u);
  EXPECT_TRUE(logs.has(Level::Warn, "Attempt to access Windows API client before it was set"));

  testing::start_client(machine, R"({"interfaces": [{"name": "wlan0"}]})");
  // The client now exists but nobody has subscribed, so event type 18 is dropped with a warning.
  EXPECT_EQ(power::power_event_callback(18), 0u);
  EXPECT_TRUE(logs.has(Level::Warn, "Dropping windows power event due to no receivers"));

  auto receiver = WindowsApiClient::get().subscribe_power_events();
  // Events published after subscribing reach the receiver in order; type 7 has no named kind and
  // is kept as Unknown(7) rather than dropped.
  for (std::uint32_t type : {4u, 18u, 7u}) EXPECT_EQ(power::power_event_callback(type), 0u);
  std::vector<std::string> seen;
  while (auto e = receiver.try_recv()) seen.push_back(power::debug_text(*e));
  EXPECT_EQ(seen, (std::vector<std::string>{"Suspend", "ResumeAutomatic", "Unknown(7)"}));
}

// A power event scripted in the world is delivered on the client's broadcast once the client is
// initialised and a receiver exists.
TEST(WindowsApiClient, ScriptedPowerEventsArriveFromTheWorld) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  testing::install_world(machine, R"({"interfaces": [{"name": "wlan0"}],
      "power_events": [{"after_ms": 2000, "event_type": 4}]})");
  // Subscribing before the client exists is impossible; the event comes later than the init.
  ASSERT_TRUE(WindowsApiClient::init().has_value());
  // The event is scheduled 2000 ms after start, so subscribing right after init catches it.
  auto receiver = WindowsApiClient::get().subscribe_power_events();
  // The 20 s bound leaves a wide margin over the 2 s schedule; on timeout the error text is
  // printed.
  auto event = receiver.recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value()) << event.error().text();
  EXPECT_EQ(event->kind, power::PowerEvent::Kind::Suspend);
}

}  // namespace
}  // namespace pal
