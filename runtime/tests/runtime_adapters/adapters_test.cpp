// The adapters between the script host / procedure runner and the real global state, issue tracker
// and uploader sink.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <vector>

#include "runtime/src/entity_uploader/issue_tracker.hpp"
#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/adapters/runner_services.hpp"
#include "runtime/src/runtimes/adapters/script_entity_sink.hpp"
#include "runtime/src/runtimes/adapters/script_global_state.hpp"
#include "runtime/src/runtimes/adapters/script_issue_store.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "testing/allocation_watch/allocation_watch.hpp"

namespace tarnwick::runtimes::adapters {
namespace {

namespace js = procedure::javascript;
namespace up = entity_uploader;
using models::JsonValue;

// Keeps every entity in call order, with its JSON text parsed so tests compare structure rather
// than spelling; pcap retrieval requests are ignored.
class RecordingSink final : public up::EntitySink {
 public:
  // Parsing here means a body the adapter garbles fails at send time in the test, not later at
  // comparison.
  void send_entity(up::EntityType type, std::string json) override { sent.emplace_back(type, JsonValue::parse(json)); }
  void spawn_pcap_retrieval(std::optional<std::string>, std::uint64_t, up::PcapUploadType) override {}
  std::vector<std::pair<up::EntityType, JsonValue>> sent;
};

// Each script-side kind must arrive as the uploader kind of the same name, with the body
// unchanged.
TEST(ScriptEntitySink, EveryKindReachesTheUploaderAsTheSameKind) {
  RecordingSink sink;
  ScriptEntitySink adapter(sink);
  const std::vector<std::pair<js::EntityType, up::EntityType>> table = {
      {js::EntityType::Result, up::EntityType::Result},
      {js::EntityType::Issue, up::EntityType::Issue},
      {js::EntityType::Event, up::EntityType::Event},
      {js::EntityType::PathObservation, up::EntityType::PathObservation}};
  // One send per row with the same body, so entry i of sink.sent lines up with row i of the table.
  for (const auto& [from, to] : table) adapter.send_entity(from, "{\"n\":1}");
  // ASSERT, not EXPECT, so the indexing loop below never reads past the end of sent.
  ASSERT_EQ(sink.sent.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(sink.sent[i].first, table[i].second);
    EXPECT_EQ(sink.sent[i].second, JsonValue({{"n", 1}}));
  }
}

TEST(ScriptIssueStore, KeysMapOntoTheTrackerAndResolvedIssuesAreSweptOnce) {
  RecordingSink sink;
  // A fixed manual clock keeps issue timestamps independent of the real time.
  utils::ManualWallClock wall(std::chrono::system_clock::time_point{std::chrono::seconds{1714568645}});
  up::IssueTracker tracker(sink, wall);
  ScriptIssueStore store(tracker);
  // Store and sweep wrap the same tracker, so issues the store resolves are the ones the sweep
  // clears.
  TrackerIssueSweep sweep(tracker);

  models::EntityCommonData common;
  common.service = "svc";
  common.timestamp = models::Timestamp{std::chrono::seconds{1714568645}};
  const JsonValue issue{{"code", "X"}, {"json_extra", JsonValue::object()}};
  // A new issue sends exactly one entity, and its issue_uid is read back from that sent JSON.
  ASSERT_TRUE(store.track_issue(DeviceConfig{}, JsonValue{{"network_key", "net"}}, common, issue));
  ASSERT_EQ(sink.sent.size(), 1u);
  const auto uid = Uuid::parse(sink.sent[0].second.at("issue_uid").get<std::string>());
  ASSERT_TRUE(uid);

  // The same code on another service or network is another key; an absent service differs from "svc".
  EXPECT_EQ(store.existing_issue_uid({"X", "net", std::string("svc")}), uid);
  // The key is code, network, service in that order; only an exact match on all three finds the
  // issue.
  EXPECT_EQ(store.existing_issue_uid({"X", "net", std::nullopt}), std::nullopt);
  EXPECT_EQ(store.existing_issue_uid({"X", "other", std::string("svc")}), std::nullopt);

  // The "resolves" list names codes to resolve for service svc on network net; resolve_issues
  // removes that member from the result and keeps the rest.
  JsonValue result{{"resolves", {"X"}}, {"ok", true}};
  ASSERT_TRUE(store.resolve_issues(std::string("svc"), "net", result));
  EXPECT_EQ(result, JsonValue({{"ok", true}}));
  // The sweep sends each resolved issue once with status RESOLVED and then drops it, so the lookup
  // after it finds nothing.
  ASSERT_TRUE(sweep.clear_resolved_issues());
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[1].second.at("status"), "RESOLVED");
  EXPECT_EQ(store.existing_issue_uid({"X", "net", std::string("svc")}), std::nullopt);
  // With nothing left, a second sweep and a stale-issue pass send no entities, so the count stays
  // at 2.
  ASSERT_TRUE(sweep.clear_resolved_issues());
  sweep.remove_stale_issues();
  EXPECT_EQ(sink.sent.size(), 2u);
}

TEST(ScriptIssueStore, LooksTheUidUpWithoutCopyingTheIssue) {
  RecordingSink sink;
  utils::ManualWallClock wall(std::chrono::system_clock::time_point{std::chrono::seconds{1714568645}});
  up::IssueTracker tracker(sink, wall);
  ScriptIssueStore store(tracker);
  models::EntityCommonData common;
  common.service = "svc";
  common.timestamp = models::Timestamp{std::chrono::seconds{1714568645}};
  // A 4 MiB note makes any copy of the issue during a look-up show up as one large allocation.
  constexpr std::size_t kNote = 4 * 1024 * 1024;
  JsonValue issue{{"code", "X"}, {"json_extra", JsonValue::object()}, {"note", std::string(kNote, 'n')}};
  // Tracked through the tracker directly; track_issue writes issue_uid into the caller's issue,
  // which the next line reads.
  ASSERT_TRUE(tracker.track_issue(DeviceConfig{}, JsonValue{{"network_key", "net"}}, common, issue));
  const auto uid = Uuid::parse(issue.at("issue_uid").get<std::string>());
  ASSERT_TRUE(uid);
  std::size_t largest = 0;
  {
    // The watch records allocations only while in scope, so the largest is read before the block
    // closes.
    tarnwick::testing::AllocationWatch watch;
    // A thousand look-ups so that a copy made by any single one still shows in the largest
    // allocation.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(store.existing_issue_uid({"X", "net", std::string("svc")}), uid);
    largest = watch.largest_allocation();
  }
  // A look-up allocates no more than its key: nothing of the 4 MiB the issue holds.
  EXPECT_LT(largest, 1024u);
}

// One test for both states of the process-wide global state, in order: unset, then set.
TEST(GlobalStateAdapters, UnsetIsNotInitializedThenTheStateIsCopied) {
  // Both adapters are read before GlobalState::init has run in this process; only the error
  // messages are compared.
  auto script = ScriptGlobalState().get();
  auto identity = GlobalStateIdentity().device_identity();
  ASSERT_FALSE(script);
  ASSERT_FALSE(identity);
  EXPECT_EQ(script.error().message(), TarnwickError::global_state_not_initialized().message());
  EXPECT_EQ(identity.error().message(), TarnwickError::global_state_not_initialized().message());

  // The global state outlives this test and holds the pool's executor: the pool must never die.
  static auto* pool = new asio::thread_pool(1);
  // A real generated key, since init takes the PEM wrapped in SharedPem.
  auto key = utils::api::generate_private_key();
  ASSERT_TRUE(key);
  const Uuid customer = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const Uuid device = *Uuid::parse("90015098-3cd2-3fb0-9696-3f7d28e17f72");
  utils::api::ApiClientEnvironment env;
  env.blocking_pool = pool->get_executor();
  // The checks below read back the gateway URL, version, customer and device given to this call.
  GlobalState::init({utils::api::SharedPem(*key), "https://gateway.test", "1.42.0", std::string(40, 'a'), customer, device}, env);

  script = ScriptGlobalState().get();
  ASSERT_TRUE(script);
  EXPECT_EQ(script->device_uid, device);
  EXPECT_EQ(script->customer_uid, customer);
  EXPECT_EQ(script->version, "1.42.0");
  EXPECT_EQ(script->sensor_gateway_url, "https://gateway.test");
  // The identity view carries only the gateway URL and device uid of the same state.
  identity = GlobalStateIdentity().device_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->sensor_gateway_url, "https://gateway.test");
  EXPECT_EQ(identity->device_uid, device);
}

}  // namespace
}  // namespace tarnwick::runtimes::adapters
