/*
 * Tests ServiceStateTracker, which merges incoming service state records by service uid into a
 * stored table. It orders the table for display and reports the whole list to Head on the executor
 * it was given. record builds a ServiceState and brief flattens one to
 * "uid|title|state|description", so reported lists compare as strings. TrackerHarness gives the
 * tracker its handle in the constructor and drives the io_context in settle and at destruction, so
 * queued reports are delivered. HeldFirstReporter holds back its first report to show that reports
 * go out one after another, in the order of the changes. Other tests cover building states from
 * procedure vertices, the removal calls, and changes made before a handle is set or from the
 * reporting thread.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/service_state_tracker/service_state_tracker.hpp"

namespace tarnwick::utils::service_state_tracker {
namespace {

ServiceState record(std::string uid, std::string title, std::string category, std::string state,
                    std::string description = "as given") {
  ServiceState s;
  s.set_service_uid(std::move(uid));
  s.set_service_title(std::move(title));
  s.set_service_category(std::move(category));
  s.set_state(std::move(state));
  s.set_state_description(std::move(description));
  return s;
}

// The category is left out, so two records that differ only in category give the same string.
std::string brief(const ServiceState& s) {
  return s.service_uid() + "|" + s.service_title() + "|" + s.state() + "|" + s.state_description();
}
std::vector<std::string> brief(const std::vector<ServiceState>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) out.push_back(brief(s));
  return out;
}

// Head as the tracker sees it: every list it receives, in order.
class FakeStatesReporter final : public ServiceStatesReporter {
 public:
  std::vector<std::vector<std::string>> received;
  asio::awaitable<void> update_service_states(std::vector<ServiceState> states) override {
    // Flattened on receipt, so later changes to the table cannot alter what was recorded.
    received.push_back(brief(states));
    co_return;
  }
};

struct TrackerHarness {
  asio::io_context io;
  std::shared_ptr<FakeStatesReporter> head = std::make_shared<FakeStatesReporter>();
  ServiceStateTracker tracker;
  // The handle is set once here; a later set_runtime_handle call returns false, as shown below.
  TrackerHarness() { tracker.set_runtime_handle(io.get_executor(), head); }
  // Reports still queued when a test ends are run before the members are destroyed.
  ~TrackerHarness() { settle(); }
  void settle() {
    // run, unlike poll, continues until the context has no work left; restart allows later runs.
    io.run();
    io.restart();
  }
};

// The fields read by from_vertex and pending_from_vertex; when service_uid is absent, the script
// id is used as the uid.
struct Vertex {
  std::string script_id;
  std::optional<std::string> service_uid;
  std::optional<std::string> service_title;
  std::string service_category;
  bool has_been_executed = false;
  bool success = false;
};

TEST(ServiceStateTracker, VertexStatesByFlagsAndCoreTitle) {
  struct Case {
    std::optional<std::string> title;
    bool executed;
    bool success;
    const char* expected;
  };
  // Only the exact title "Gateway" maps to good or error; "gateway" and other titles, including
  // none, map to tested or not_tested; the one unexecuted case shown gives test_pending.
  const Case cases[] = {
      {"Gateway", true, true, "svc|Gateway|good|Successful"},
      {"Gateway", true, false, "svc|Gateway|error|Failed"},
      {"Gateway", false, false, "svc|Gateway|test_pending|Test pending"},
      {"gateway", true, true, "svc|gateway|tested|Tested"},
      {"Web", true, false, "svc|Web|not_tested|Not tested"},
      {std::nullopt, true, true, "svc||tested|Tested"},
  };
  for (const auto& c : cases) {
    Vertex v{"script", std::string("svc"), c.title, "internal", c.executed, c.success};
    EXPECT_EQ(brief(from_vertex(v)), c.expected);
    // The pending state is test_pending for every case here, whatever the flags.
    EXPECT_EQ(pending_from_vertex(v).state(), "test_pending");
  }
  const Vertex builtin{"wifi_stats", std::nullopt, std::nullopt, "scheduled", true, true};
  // With neither uid nor title, the script id becomes the uid; the category passes through.
  EXPECT_EQ(brief(pending_from_vertex(builtin)), "wifi_stats||test_pending|Test pending");
  EXPECT_EQ(pending_from_vertex(builtin).service_category(), "scheduled");
}

TEST(ServiceStateTracker, FoldsEachServiceAndKeepsStoredStatesOverPending) {
  TrackerHarness h;
  // Records for one uid are merged: tested with not_tested gives partially tested, core good with
  // error gives unknown, internal good with error gives error. Scheduled records titled "Device
  // Information" or "Roaming" are not stored, while "device information" is. "ABC" and "abc" merge
  // into one service shown as "abc".
  h.tracker.update_service_states({
      record("p", "Partial", "internal", "tested"),
      record("p", "Partial", "internal", "not_tested"),
      record("c", "DNS", "core", "good"),
      record("c", "DNS", "core", "error"),
      record("e", "Errs", "internal", "error", "x"),
      record("e", "Errs", "internal", "error", "y"),
      record("w", "Wait", "internal", "test_pending"),
      record("w", "Wait", "internal", "good"),
      record("d", "Device Information", "scheduled", "good"),
      record("r", "Roaming", "scheduled", "good"),
      record("d2", "device information", "scheduled", "good"),
      record("ABC", "Case", "internal", "good"),
      record("abc", "Case", "internal", "error"),
  });
  h.settle();
  // Descriptions follow the state, so the "x" and "y" given for Errs become "Failed".
  const std::vector<std::string> first{
      "c|DNS|unknown|Unknown",         "abc|Case|error|Failed",        "e|Errs|error|Failed",
      "p|Partial|partially_tested|Partially tested", "w|Wait|test_pending|Test pending",
      "d2|device information|good|Successful",
  };
  ASSERT_EQ(h.head->received.size(), 1u);
  // "Errs" and "Partial" sort before "Wait" and "device information" (capitals first).
  EXPECT_EQ(h.head->received[0], (std::vector<std::string>{first[0], first[1], first[2], first[3], first[4], first[5]}));

  // A pending update never replaces a stored state; for a new service it stores "Test pending".
  h.tracker.update_service_states({record("c", "DNS", "core", "test_pending"), record("n", "New", "internal", "test_pending"),
                                   record("w", "Wait", "internal", "good")});
  // An empty update still sends a report.
  h.tracker.update_service_states({});
  // A scheduled record titled "Wi-Fi Stats" is not stored, so the table grows only by "n" and ends
  // at seven entries.
  h.tracker.update_service_states({record("x", "Wi-Fi Stats", "scheduled", "good")});
  h.settle();
  ASSERT_EQ(h.head->received.size(), 4u) << "every update reports, even one that stored nothing";
  const auto& last = h.head->received[3];
  // The core service stays first in the display order.
  EXPECT_EQ(last.at(0), "c|DNS|unknown|Unknown");
  EXPECT_NE(std::find(last.begin(), last.end(), "n|New|test_pending|Test pending"), last.end());
  // A stored test_pending is replaced by a later non-pending state.
  EXPECT_NE(std::find(last.begin(), last.end(), "w|Wait|good|Successful"), last.end());
  EXPECT_EQ(last.size(), 7u);
}

TEST(ServiceStateTracker, DisplayOrder) {
  TrackerHarness h;
  // The core services come first in the fixed order Gateway, DNS, External Connectivity, then QEV
  // Servers.
  h.tracker.update_service_states({record("1", "Zeta", "internal", "good"), record("2", "DNS", "core", "good"),
                                   record("3", "alpha", "internal", "good"), record("4", "Gateway", "core", "good"),
                                   record("5", "Beta", "internal", "good"), record("c", "ab", "internal", "good"),
                                   record("bd", "a", "internal", "good"), record("7", "QEV Servers", "scheduled", "good"),
                                   record("8", "External Connectivity", "core", "good")});
  std::vector<std::string> titles;
  for (const auto& s : h.tracker.get_service_states()) titles.push_back(s.service_title() + "/" + s.service_uid());
  // The other services follow the byte order of title joined directly to uid: "Beta5", "Zeta1",
  // "abc", "abd", "alpha3", which is why "ab/c" comes before "a/bd".
  EXPECT_EQ(titles, (std::vector<std::string>{"Gateway/4", "DNS/2", "External Connectivity/8", "QEV Servers/7", "Beta/5",
                                              "Zeta/1", "ab/c", "a/bd", "alpha/3"}));
}

TEST(ServiceStateTracker, RemovalsAndTheirReports) {
  TrackerHarness h;
  log::Capture capture;
  const auto fill = [&] {
    h.tracker.update_service_states({record("gw", "Gateway", "core", "good"), record("sched", "QEV Servers", "scheduled", "good"),
                                     record("Wi-Fi Stats", "stats", "scheduled", "good"), record("AP SCAN", "scan", "internal", "good"),
                                     record("Web", "Web", "internal", "good"), record("mail", "Mail", "internal", "good")});
  };
  fill();
  h.settle();
  const auto reports = [&] { return h.head->received.size(); };
  const std::size_t after_fill = reports();

  // The kept uid is matched case-insensitively, so "WEB" keeps "Web"; AP SCAN and mail are
  // removed.
  h.tracker.remove_stale_states({"WEB"});  // case-insensitive: Web stays; core and scheduled stay
  h.settle();
  EXPECT_EQ(reports(), after_fill) << "stale removal does not report";
  std::vector<std::string> uids;
  for (const auto& s : h.tracker.get_service_states()) uids.push_back(s.service_uid());
  EXPECT_EQ(uids, (std::vector<std::string>{"gw", "sched", "Web", "Wi-Fi Stats"}));
  // The log shows a header, then each removed uid in lower case on its own line.
  ASSERT_EQ(capture.with_message("Removing stale states:\nap scan\nmail").size(), 1u);

  // An empty keep list removes the last internal service; core and scheduled services still
  // remain.
  h.tracker.remove_stale_states({});
  uids.clear();
  for (const auto& s : h.tracker.get_service_states()) uids.push_back(s.service_uid());
  EXPECT_EQ(uids, (std::vector<std::string>{"gw", "sched", "Wi-Fi Stats"}));

  capture.clear();
  // Nothing is removed, but the log names the uid and lists the remaining uids in display order.
  h.tracker.remove_service_state("absent");
  EXPECT_EQ(capture.with_message("Removing absent from\ngw\nsched\nWi-Fi Stats").size(), 1u);

  fill();
  h.settle();
  const std::size_t before = reports();
  // After refilling, only the services with uids "AP SCAN" and "Wi-Fi Stats" remain, in
  // title-then-uid order ("scan…" before "stats…").
  h.tracker.remove_network_specific_states();  // core and scheduled go too; device services stay
  h.settle();
  EXPECT_EQ(reports(), before + 1);
  EXPECT_EQ(h.head->received.back(),
            (std::vector<std::string>{"AP SCAN|scan|good|Successful", "Wi-Fi Stats|stats|good|Successful"}));
  h.tracker.remove_network_specific_states();
  h.settle();
  EXPECT_EQ(reports(), before + 2) << "reports even when nothing was removed";

  h.tracker.clear_service_states();
  h.tracker.clear_service_states();
  h.settle();
  // Each clear sends its own report, the second one of an empty table.
  EXPECT_EQ(reports(), before + 4);
  EXPECT_TRUE(h.head->received.back().empty());
}

TEST(ServiceStateTracker, HandleIsStoredOnceAndChangesWithoutOneAreKept) {
  asio::io_context io;
  auto head = std::make_shared<FakeStatesReporter>();
  ServiceStateTracker tracker;
  // No handle is set yet, so nothing is posted and the run that follows has no work.
  tracker.update_service_states({record("a", "A", "internal", "good")});
  io.run();
  EXPECT_TRUE(head->received.empty());
  EXPECT_TRUE(tracker.set_runtime_handle(io.get_executor(), head));
  // The second handle is refused, so the report that follows goes to the first Head.
  EXPECT_FALSE(tracker.set_runtime_handle(io.get_executor(), std::make_shared<FakeStatesReporter>()));
  tracker.clear_service_states();
  // restart is needed because the earlier run left the context stopped.
  io.restart();
  io.run();
  ASSERT_EQ(head->received.size(), 1u);
}

// A change made by a task on the reporting executor's own thread (the procedure runner's case)
// is reported like any other, without waiting on the tracker's own lock.
TEST(ServiceStateTracker, ChangeFromTheReportingThreadIsReported) {
  TrackerHarness h;
  // The change is made from inside io's own run, on the thread that delivers reports.
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        h.tracker.update_service_states({record("svc", "Svc", "internal", "good")});
        co_return;
      },
      asio::detached);
  h.settle();
  ASSERT_EQ(h.head->received.size(), 1u);
  EXPECT_EQ(h.head->received[0], (std::vector<std::string>{"svc|Svc|good|Successful"}));
}

// Head whose first report is held until the test lets it arrive; it records each report when it
// arrives, as a server with calls in flight side by side would.
class HeldFirstReporter final : public ServiceStatesReporter {
 public:
  // The timer's expiry is set to the maximum, so the first report's wait ends only when the gate
  // is cancelled.
  explicit HeldFirstReporter(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer gate;
  int started = 0;
  std::vector<std::vector<std::string>> arrived;
  asio::awaitable<void> update_service_states(std::vector<ServiceState> states) override {
    // Only the first call waits; the cancelled wait's error code is ignored, and recording goes
    // on.
    if (started++ == 0) {
      std::error_code ignored;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Recorded after the wait, so arrived shows the order in which reports completed.
    arrived.push_back(brief(states));
  }
};

// A report still in flight holds back the ones after it: Head's last report is the table as it
// stands, however long the earlier ones take.
TEST(ServiceStateTracker, ReportsArriveInTheOrderOfTheChanges) {
  asio::io_context io;
  auto head = std::make_shared<HeldFirstReporter>(io);
  ServiceStateTracker tracker;
  tracker.set_runtime_handle(io.get_executor(), head);
  tracker.update_service_states({record("a", "A", "internal", "test_pending")});
  // The first report starts and then waits on the gate.
  io.poll();
  tracker.update_service_states({record("a", "A", "internal", "good")});
  io.poll();
  // The tracker starts a report only after the one before it has finished.
  EXPECT_EQ(head->started, 1) << "the second report waits for the first";
  head->gate.cancel();
  io.run();
  ASSERT_EQ(head->arrived.size(), 2u);
  EXPECT_EQ(head->arrived[0], (std::vector<std::string>{"a|A|test_pending|Test pending"}));
  // The later report carries the table as it stands now, with "a" good.
  EXPECT_EQ(head->arrived[1], brief(tracker.get_service_states()));
}

}  // namespace
}  // namespace tarnwick::utils::service_state_tracker
