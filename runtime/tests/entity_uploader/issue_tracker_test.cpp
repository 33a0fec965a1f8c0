/*
 * Exercises IssueTracker against a RecordingSink that counts every uploaded issue, a
 * ManualWallClock the tests move by hand, and a generator that hands out numbered uuids in order.
 * The fixture's track helper sends one issue through track_issue and returns the JSON as the
 * tracker left it, so a test can read the issue_uid it was given. uid_of looks up the kept record
 * by code, service and network. The tests follow an issue through first report and re-reports,
 * resolve_issues then clear_resolved_issues, the remove_stale_issues sweep, capture requests,
 * refused input, racing threads, and the count and byte limits that evict the least recently
 * reported.
 */
#include "runtime/src/entity_uploader/issue_tracker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <set>
#include <thread>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"
#include "testing/peak_growth.hpp"

namespace tarnwick::entity_uploader {
namespace {

using namespace std::chrono_literals;
using models::JsonValue;

class RecordingSink final : public EntitySink {
 public:
  // A text longer than this is counted but not kept: the bound tests send hundreds of MiB through.
  static constexpr std::size_t kKeptText = 64 * 1024;
  // The lock is needed because the racing test uploads from six threads at once. The count still
  // grows for texts too large to parse and keep.
  void send_entity(EntityType type, std::string json) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(type, EntityType::Issue);
    ++count;
    if (json.size() <= kKeptText) sent.push_back(JsonValue::parse(json));
  }
  // A missing issue uid is recorded as "", which still lets a test see that a capture was asked
  // for.
  void spawn_pcap_retrieval(std::optional<std::string> issue_uid, std::uint64_t time, PcapUploadType kind) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(kind, PcapUploadType::Triage);
    captures.emplace_back(issue_uid.value_or(""), time);
  }
  std::mutex mutex;
  std::size_t count = 0;
  std::vector<JsonValue> sent;
  std::vector<std::pair<std::string, std::uint64_t>> captures;
};

class IssueTrackerTest : public ::testing::Test {
 protected:
  // The wall clock starts at a fixed second. Each uuid call takes the next number, zero-padded to
  // twelve digits, so the third uid ends in 000000000003.
  IssueTrackerTest()
      : wall(std::chrono::system_clock::time_point{std::chrono::seconds{1714568645}}),
        tracker(sink, wall, [this] {
          // Atomic because the racing test creates uuids from several threads.
          const int n = ++uuids;
          return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
        }) {}

  static JsonValue context(std::string network = "net-1") { return JsonValue{{"network_key", network}}; }
  static models::EntityCommonData common(std::optional<std::string> service = "svc") {
    models::EntityCommonData c;
    c.service = std::move(service);
    c.timestamp = models::Timestamp{std::chrono::seconds{1714568645}};
    return c;
  }
  static JsonValue issue(std::string code = "X") {
    return JsonValue{{"code", code}, {"json_extra", JsonValue::object()}, {"start_time", "2024-05-01 13:04:05.123456"}};
  }
  // Either argument left unset leaves that setting absent in the configuration, which the capture
  // test treats as its own case.
  static DeviceConfig config(std::optional<bool> enabled = std::nullopt, std::optional<std::string> mode = std::nullopt) {
    DeviceConfig c;
    c.global.pcap_configuration.pcap_enabled = enabled;
    c.global.pcap_configuration.pcap_mode = std::move(mode);
    return c;
  }
  // The issue is passed by reference, and the tracker writes its identity into it. note_bytes adds
  // a "note" of that many bytes to inflate the kept record.
  JsonValue track(std::string code = "X", std::optional<std::string> service = "svc", std::string network = "net-1",
                  const DeviceConfig& cfg = config(), std::size_t note_bytes = 0) {
    JsonValue i = issue(code);
    if (note_bytes) i["note"] = std::string(note_bytes, 'n');
    auto r = tracker.track_issue(cfg, context(network), common(service), i);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return i;
  }

  // Returns "" when the tracker no longer keeps the issue, which the eviction tests compare
  // against.
  std::string uid_of(const std::string& code, std::optional<std::string> service = "svc") {
    auto kept = tracker.get_existing_issue({code, std::move(service), "net-1"});
    return kept ? kept->issue_uid.to_string() : "";
  }

  std::atomic<int> uuids{0};
  RecordingSink sink;
  utils::ManualWallClock wall;
  IssueTracker tracker;
};

TEST_F(IssueTrackerTest, ReReportsWithinADayKeepTheFirstIdentity) {
  const JsonValue first = track();
  wall.advance(1h);
  // The re-report carries its own issue_uid. The tracker must overwrite it and the start_time with
  // the first report's values.
  JsonValue again = issue();
  again["issue_uid"] = "something-else";
  ASSERT_TRUE(tracker.track_issue(config(), context(), common(), again));
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[1]["issue_uid"], first["issue_uid"]);
  EXPECT_EQ(sink.sent[1]["start_time"], first["start_time"]);
  EXPECT_EQ(sink.sent[0], first);
  auto stored = tracker.get_existing_issue({"X", "svc", "net-1"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->issue_uid.to_string(), first["issue_uid"].get<std::string>());

  // Other network, no service, the empty service: three more issues.
  track("X", "svc", "net-2");
  track("X", std::nullopt);
  track("X", "");
  // The network, an absent service and the empty service each form a distinct key, so together
  // with the first there are four issues and four uids.
  EXPECT_EQ(tracker.size(), 4u);
  std::set<std::string> uids;
  for (const auto& s : sink.sent) uids.insert(s["issue_uid"].get<std::string>());
  EXPECT_EQ(uids.size(), 4u);

  // A day after the start the report keeps its own identity; the record keeps the first.
  wall.advance(23h);
  // By now it is 24 hours after the first report.
  const JsonValue late = track();
  EXPECT_NE(late["issue_uid"], first["issue_uid"]);
  EXPECT_EQ(tracker.get_existing_issue({"X", "svc", "net-1"})->issue_uid.to_string(),
            first["issue_uid"].get<std::string>());
}

TEST_F(IssueTrackerTest, ResolvedIssuesAreUploadedOnceAsResolvedAndForgotten) {
  const JsonValue first = track("X");
  track("Y");
  track("X", "other");
  // resolve_issues takes the "resolves" list out of the result and marks only X for this service
  // and network. X under "other" and Y stay open.
  JsonValue result{{"resolves", {"X"}}, {"ok", true}};
  wall.advance(10s);
  ASSERT_TRUE(tracker.resolve_issues("svc", "net-1", result));
  EXPECT_FALSE(result.contains("resolves"));
  sink.sent.clear();
  // The resolution is uploaded here, not in resolve_issues: one RESOLVED record whose end_time is
  // the wall time, 10 s after the start. After that the record is gone.
  ASSERT_TRUE(tracker.clear_resolved_issues());
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0]["status"], "RESOLVED");
  EXPECT_EQ(sink.sent[0]["end_time"], "2024-05-01 13:04:15.000000");
  EXPECT_EQ(sink.sent[0]["issue_uid"], first["issue_uid"]);
  EXPECT_FALSE(tracker.get_existing_issue({"X", "svc", "net-1"}));
  EXPECT_TRUE(tracker.get_existing_issue({"X", "other", "net-1"}));
  EXPECT_TRUE(tracker.get_existing_issue({"Y", "svc", "net-1"}));
  // The next report of X opens a new issue.
  EXPECT_NE(track("X")["issue_uid"], first["issue_uid"]);

  struct Case {
    JsonValue result;
    TarnwickError::Kind kind;
  };
  // A missing "resolves" key, a string instead of an array, and an array holding a number each
  // fail with the kind listed beside it.
  for (const auto& c : std::vector<Case>{{JsonValue{{"ok", true}}, TarnwickError::Kind::InvalidDataEmitted},
                                         {JsonValue{{"resolves", "X"}}, TarnwickError::Kind::InvalidJsonDataEmitted},
                                         {JsonValue{{"resolves", {1}}}, TarnwickError::Kind::InvalidJsonDataEmitted}}) {
    JsonValue r = c.result;
    auto out = tracker.resolve_issues("svc", "net-1", r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind) << c.result.dump();
  }
  // An empty list is accepted and marks nothing, so the next clear uploads nothing.
  JsonValue nothing{{"resolves", JsonValue::array()}};
  ASSERT_TRUE(tracker.resolve_issues("svc", "net-1", nothing));
  sink.sent.clear();
  tracker.clear_resolved_issues();
  EXPECT_TRUE(sink.sent.empty());
}

// "old" is 24 hours old at the first sweep and "young" is 12, so neither goes. Age alone is not
// enough: an issue is dropped only when it is over a day old and was not reported since the
// previous sweep.
TEST_F(IssueTrackerTest, SweepDropsOnlyQuietIssuesOlderThanADay) {
  track("old");
  wall.advance(12h);
  track("young");
  wall.advance(12h);  // old: exactly a day
  tracker.remove_stale_issues();
  tracker.remove_stale_issues();  // nobody reported this cycle either
  EXPECT_EQ(tracker.size(), 2u) << "exactly a day is not stale";
  wall.advance(1s);
  // At 24 h 1 s "old" is stale by age, but this report keeps it through the next sweep.
  track("old");  // reported this cycle: it stays, though older than a day
  tracker.remove_stale_issues();
  EXPECT_EQ(tracker.size(), 2u);
  const auto sent = sink.sent.size();
  tracker.remove_stale_issues();  // quiet for a cycle now
  EXPECT_FALSE(tracker.get_existing_issue({"old", "svc", "net-1"}));
  EXPECT_TRUE(tracker.get_existing_issue({"young", "svc", "net-1"}));
  EXPECT_EQ(sink.sent.size(), sent) << "a stale issue is dropped without an upload";
}

TEST_F(IssueTrackerTest, CaptureRequestsFollowTheConfiguration) {
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::string> mode;
    bool first, again;
  };
  // light mode captures on the first report only, and full mode on every report. A false or absent
  // enable flag, an absent mode, or "Full" with a capital letter asks for no capture.
  const std::vector<Case> cases = {{true, "light", true, false},   {true, "full", true, true},
                                   {false, "full", false, false},  {std::nullopt, "full", false, false},
                                   {true, std::nullopt, false, false}, {true, "Full", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh code per case, so the second track is a re-report of that case alone.
    const std::string code = "C" + std::to_string(n++);
    sink.captures.clear();
    const JsonValue first = track(code, "svc", "net-1", config(c.enabled, c.mode));
    EXPECT_EQ(sink.captures.size(), c.first ? 1u : 0u) << code;
    if (c.first) {
      // The capture is tied to the issue's uid. Its time equals the fixture's starting second,
      // with the fractional part of start_time dropped.
      EXPECT_EQ(sink.captures[0], std::make_pair(first["issue_uid"].get<std::string>(), std::uint64_t{1714568645}));
    }
    sink.captures.clear();
    track(code, "svc", "net-1", config(c.enabled, c.mode));
    EXPECT_EQ(sink.captures.size(), c.again ? 1u : 0u) << code;
  }
  // No readable start time: the ERROR line, no capture, the issue still uploaded.
  log::Capture capture(log::Level::Error);
  sink.captures.clear();
  const auto sent = sink.sent.size();
  JsonValue i = issue("Z");
  // Without a readable start time the capture is skipped with an error, but the issue itself is
  // still tracked and uploaded.
  i["start_time"] = "yesterday";
  ASSERT_TRUE(tracker.track_issue(config(true, "full"), context(), common(), i));
  EXPECT_TRUE(sink.captures.empty());
  EXPECT_EQ(sink.sent.size(), sent + 1);
  EXPECT_EQ(capture.with_message("Failed to upload pcap: Could not retrieve the issue_uid and start_time for upload.").size(),
            1u);
}

TEST_F(IssueTrackerTest, RefusedReports) {
  struct Case {
    JsonValue issue, context;
    std::string message;
  };
  // A non-string code and a null network key are refused with these messages, and nothing is kept
  // or uploaded.
  const std::vector<Case> cases = {
      {JsonValue{{"code", 5}}, context(), "Unrecognized entity type emitted: Issue code could not be extracted from the issue."},
      {issue(), JsonValue{{"network_key", nullptr}},
       "Unrecognized entity type emitted: Network key could not be extracted from context"},
  };
  for (const auto& c : cases) {
    JsonValue i = c.issue;
    auto r = tracker.track_issue(config(), c.context, common(), i);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(IssueTrackerTest, RacingFirstReportsOpenOneIssue) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // The barrier releases all six threads together, so their first reports of the round's code
    // race inside track_issue.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    const std::string code = "R" + std::to_string(round);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        JsonValue i = issue(code);
        start.arrive_and_wait();
        EXPECT_TRUE(tracker.track_issue(config(), context(), common(), i));
      });
    }
    for (auto& t : threads) t.join();
  }
  std::map<std::string, std::set<std::string>> uids;
  for (const auto& s : sink.sent) uids[s["code"].get<std::string>()].insert(s["issue_uid"].get<std::string>());
  ASSERT_EQ(uids.size(), static_cast<std::size_t>(kRounds));
  // Every upload for a code must carry the same uid, so the race opened only one issue per round.
  for (const auto& [code, set] : uids) EXPECT_EQ(set.size(), 1u) << code;
}

TEST_F(IssueTrackerTest, KeepsAtMostAThousandForgettingTheLeastRecentlyReported) {
  log::Capture capture(log::Level::Warn);
  const std::string long_code(utils::kDataBytesEchoed + 100, 'L');
  track(long_code);
  const std::string repeated = track("R")["issue_uid"];
  std::string first, newest;
  // R is re-reported after every hundred new codes, which keeps it recently reported, so it
  // survives eviction.
  for (int i = 0; i < 5000; ++i) {
    newest = track("D" + std::to_string(i))["issue_uid"];
    if (i == 0) first = newest;
    if (i % 100 == 99) {
      EXPECT_EQ(track("R")["issue_uid"], repeated);
    }
  }
  // The limit is 1000 records. R plus D4001 to D4999 make 999 + 1 = 1000 kept. 5002 distinct
  // issues were opened, so 4002 were forgotten: the long code, then D0 to D4000. Each forgetting
  // logs one warning.
  EXPECT_EQ(sink.count, 2u + 5000u + 50u) << "every report is uploaded, kept or not";
  EXPECT_EQ(tracker.size(), 1000u);
  EXPECT_EQ(uid_of("R"), repeated);
  EXPECT_EQ(uid_of("D4999"), newest);
  // The least recently reported go first: the long code, then D0 to D4000.
  EXPECT_EQ(uid_of(long_code), "");
  EXPECT_EQ(uid_of("D0"), "");
  EXPECT_EQ(uid_of("D4000"), "");
  EXPECT_NE(uid_of("D4001"), "");
  EXPECT_EQ(capture.events().size(), 4002u);
  const auto forgotten = capture.with_message("Issue tracker full, forgetting the least recently reported issue: D0");
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(forgotten[0].level, log::Level::Warn);
  // The code in the warning is cut as the tracker's other echoes of script text are.
  EXPECT_EQ(capture.with_message("Issue tracker full, forgetting the least recently reported issue: " +
                                 utils::cut_text(long_code, utils::kDataBytesEchoed))
                .size(),
            1u);
  // A forgotten issue reported again opens anew.
  EXPECT_NE(track("D0")["issue_uid"], first);
}

TEST_F(IssueTrackerTest, AFloodingServiceForgetsItsOwnIssuesFirst) {
  // The other service's issue is the oldest kept; the service that floods holds the most.
  const std::string other = track("quiet", "other")["issue_uid"];
  const std::string resolved = track("fixed")["issue_uid"];
  JsonValue result{{"resolves", {"fixed"}}};
  ASSERT_TRUE(tracker.resolve_issues("svc", "net-1", result));
  // 3000 issues from one service far exceed the 1000-record limit.
  for (int i = 0; i < 3000; ++i) track("F" + std::to_string(i));
  EXPECT_EQ(tracker.size(), 1000u);
  EXPECT_EQ(uid_of("quiet", "other"), other);
  // A resolved issue stays until its resolution has been uploaded.
  EXPECT_EQ(uid_of("fixed"), resolved);
  sink.sent.clear();
  ASSERT_TRUE(tracker.clear_resolved_issues());
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0]["issue_uid"], resolved);
  EXPECT_EQ(sink.sent[0]["status"], "RESOLVED");
}

TEST_F(IssueTrackerTest, ReReportsWithinTheBoundsKeepEveryIssue) {
  std::vector<std::string> uids;
  for (int i = 0; i < 50; ++i) uids.push_back(track("I" + std::to_string(i))["issue_uid"]);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(track("I" + std::to_string(i))["issue_uid"], uids[i]);
  EXPECT_EQ(tracker.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(uid_of("I" + std::to_string(i)), uids[i]);
}

// Each case ends with two sweeps around a 25 hour jump. The first closes the cycle in which the
// issues were reported, and the second drops them all, so the next case starts empty.
TEST_F(IssueTrackerTest, KeepsAtMostSixteenMebibytesOfIssues) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    int issues;
    std::size_t note_bytes;
    std::size_t most_kept;
  };
  // 4 MiB of text and the rest of the record: three fit in 16 MiB. One of 17 MiB fits never.
  const std::vector<Case> cases = {{"200 of 4 MiB", 200, 4 * kMiB, 3}, {"one of 17 MiB", 1, 17 * kMiB, 0}};
  for (const auto& c : cases) {
    log::Capture capture(log::Level::Warn);
    const std::size_t before = sink.count;
    std::string last;
    tarnwick::testing::PeakGrowth growth;
    for (int i = 0; i < c.issues; ++i) {
      last = track(fmt::format("{}-{}", c.name, i), "svc", "net-1", config(), c.note_bytes)["issue_uid"];
    }
    const std::size_t peak_mib = growth.mib();
    // Every report is uploaded, whether it is kept or not.
    EXPECT_EQ(sink.count - before, static_cast<std::size_t>(c.issues)) << c.name << ": each uploaded once";
    EXPECT_EQ(tracker.size(), c.most_kept) << c.name;
    EXPECT_EQ(uid_of(fmt::format("{}-{}", c.name, c.issues - 1)), c.most_kept ? last : "") << c.name;
    // What is kept, and the report in hand: its tree, its kept copy, its text as it is written.
    EXPECT_LT(peak_mib, 16 + 5 * c.note_bytes / kMiB) << c.name;
    if (!c.most_kept) {
      // The oversized issue is uploaded but not tracked, and one warning says so.
      EXPECT_EQ(capture.with_message("Issue too large to keep, uploaded without tracking it: one of 17 MiB-0").size(), 1u);
      // Not kept, its next report is a first report again.
      EXPECT_NE(track("one of 17 MiB-0")["issue_uid"], last);
    }
    tracker.remove_stale_issues();
    wall.advance(std::chrono::hours(25));
    tracker.remove_stale_issues();
  }
}

}  // namespace
}  // namespace tarnwick::entity_uploader
