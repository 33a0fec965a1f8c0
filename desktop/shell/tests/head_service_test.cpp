// The Head service's method table and HeadService::create with the front end's "app-live".
#include <asio/system_executor.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "desktop/shell/src/rpc/head_server.hpp"
#include "desktop/shell/src/rpc/head_service.hpp"
#include "desktop/shell/src/utils/front_end_messenger/start_sending.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::rpc {
namespace {

// The delivery callback returns true and keeps nothing, for tests that only need a live handle.
AppHandle quiet_app() {
  return AppHandle([](std::string_view, std::string_view) { return true; });
}

TEST(HeadMethodTable, MatchesEveryMethodPathExactly) {
  auto table = head_service_table(std::make_shared<const HeadService>(HeadService::create(quiet_app(), asio::system_executor())));
  const std::vector<std::string> methods = {
      "UpdateServiceStates", "CreateError", "ClearError", "CreateWarning", "ClearWarning", "CreateMessage",
      "GetDeviceContext", "GetSystemInformation", "UpdateProvisionedDevice", "DeleteProvisionedDevice",
      "SetSecret", "GetSecret", "SetKeyValue", "GetKeyValue", "GetDebugLogs", "GetAppActivity",
      "CheckShutdown", "Shutdown", "UpdateLogLevel"};
  // The count pins the table to exactly the listed methods, since the loop below checks only that
  // each one is present.
  EXPECT_EQ(table.size(), 19u);
  for (const auto& method : methods) {
    std::string path = "/tarnwick.Head/" + method;
    EXPECT_NE(table.find(path), nullptr) << path;
    // The bounds are the shortest path, Shutdown at 15 + 8 = 23 characters, and the longest,
    // Update or DeleteProvisionedDevice at 15 + 23 = 38.
    EXPECT_GE(path.size(), 23u);
    EXPECT_LE(path.size(), 38u);
  }
  // Same request type, different methods.
  EXPECT_NE(table.find("/tarnwick.Head/GetSecret"), table.find("/tarnwick.Head/GetKeyValue"));
  // Lookup is an exact, case-sensitive match on the whole string. A lowercase name, a trailing
  // slash, a percent-encoded letter, an empty method, another service or a query string all miss.
  for (const char* path : {"/tarnwick.Head/shutdown", "/tarnwick.Head/Shutdown/", "/tarnwick.Head/%53etSecret",
                           "/tarnwick.Head/", "/tarnwick.Pal/Shutdown", "/tarnwick.Head/GetSecret?x"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
}

TEST(HeadServiceCreate, ListensForEveryAppLiveAnnouncement) {
  tarnwick::log::Capture capture;
  AppHandle app = quiet_app();
  HeadService service = HeadService::create(app, asio::system_executor());
  // create itself logs this once, at Trace level, under the head_service target.
  auto listening = capture.with_message("Listening for app-live message from front end");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].level, tarnwick::log::Level::Trace);
  EXPECT_EQ(listening[0].target, "tarnwick_desktop::rpc::head_service");

  // No messenger yet: each announcement is logged and the failure reported.
  app.deliver("app-live", "null");
  // The payload plays no part: "null" and an object each count as one announcement.
  app.deliver("app-live", "{\"any\": 1}");
  EXPECT_EQ(capture.with_message("Front end is live").size(), 2u);
  auto failed = capture.with_message("Failed to start front end messaging");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, tarnwick::log::Level::Warn);
  ASSERT_NE(failed[0].field("e"), nullptr);
  // The warning carries the exact error text of start_sending in its "e" field.
  EXPECT_EQ(*failed[0].field("e"), "FRONTEND Message hasn't started yet.");

  // With a messenger, every announcement signals its release.
  std::atomic<int> released{0};
  front_end_messenger::set_release([&released] { ++released; });
  capture.clear();
  app.deliver("app-live", "null");
  // An event with another name must not release, so the two app-live deliveries give a count of
  // exactly 2.
  app.deliver("updated-token", "\"x\"");
  app.deliver("app-live", "null");
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(capture.with_message("Failed to start front end messaging").empty());
  // The hook captures a local counter, so it is cleared before the test returns. Otherwise later
  // app-live deliveries would call into a dead frame.
  front_end_messenger::set_release(nullptr);
}

}  // namespace
}  // namespace tarnwick_desktop::rpc
