/*
 * Checks the exact JSON text of the agent's events. app_resource_usage::emit runs as a coroutine
 * on a fresh io_context against a fake activity source, while app_version_information::emit and
 * log_upload::emit are called directly. Every event lands in a Sink that keeps its text, and a
 * ManualWallClock fixes each timestamp, so whole strings can be compared. The tests cover field
 * order, nulls for absent or non-finite figures, string escaping, and a failed source that sends
 * nothing and logs an error.
 */
#include "runtime/src/entity_uploader/events.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::entity_uploader::events {
namespace {

using namespace std::chrono_literals;

// Accepts only events. It fails the test if an event tries to start a capture retrieval.
class Sink final : public EntitySink {
 public:
  // The event texts, in the order they were sent.
  std::vector<std::string> sent;
  void send_entity(EntityType type, std::string json) override {
    EXPECT_EQ(type, EntityType::Event);
    sent.push_back(std::move(json));
  }
  void spawn_pcap_retrieval(std::optional<std::string>, std::uint64_t, PcapUploadType) override { FAIL(); }
};

class Desktop final : public AppActivitySource {
 public:
  // A default AppResourceUtilization leaves every figure absent, so the first run in the resource
  // test serialises nine nulls.
  TarnwickResult<AppResourceUtilization> answer = AppResourceUtilization{};
  asio::awaitable<TarnwickResult<AppResourceUtilization>> get_app_activity() override { co_return answer; }
};

// A new io_context per call: io.run() returns once the spawned emit finishes, so each call sends
// at most one event before the test looks at the sink.
void run(Desktop& d, Sink& s, const utils::WallClock& c) {
  asio::io_context io;
  asio::co_spawn(io, app_resource_usage::emit(d, s, c), asio::detached);
  io.run();
}

const auto kWhole = std::chrono::system_clock::time_point{std::chrono::seconds{1741064767}};  // 2025-03-04T05:06:07

TEST(AgentEvents, ResourceFiguresInFixedOrderWithNullsForAbsentAndNonFinite) {
  Sink sink;
  Desktop desktop;
  utils::ManualWallClock clock(kWhole);
  run(desktop, sink, clock);
  AppResourceUtilization figures;
  figures.cpu_usage = std::numeric_limits<float>::quiet_NaN();
  // A negative figure is still finite, so it is written as -5 rather than null. Only the NaN
  // cpu_usage becomes null.
  figures.memory_bytes = -5;
  figures.system_cpu_cores = -1;
  desktop.answer = figures;
  // Moving the clock 5 ms adds a .005 fraction to the timestamp. The whole-second time in the
  // first event shows no fraction at all.
  clock.advance(5ms);
  run(desktop, sink, clock);
  figures.cpu_usage = 0.1f;
  desktop.answer = figures;
  run(desktop, sink, clock);
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[0],
            R"({"code":"WORKSTATION_ZERUZ_APP_RESOURCE_UTILIZATION","timestamp":"2025-03-04T05:06:07+00:00",)"
            R"("message":"Resource utilization of the workstation agent","detail":{"AppResourceUtilization":)"
            R"({"cpu_usage":null,"memory_bytes":null,"virtual_memory_bytes":null,"total_read_bytes":null,)"
            R"("total_written_bytes":null,"accumulated_cpu_time":null,"run_time":null,"system_memory_bytes":null,)"
            R"("system_cpu_cores":null}}})");
  EXPECT_NE(sink.sent[1].find(R"("timestamp":"2025-03-04T05:06:07.005+00:00")"), std::string::npos);
  EXPECT_NE(sink.sent[1].find(R"({"cpu_usage":null,"memory_bytes":-5,)"), std::string::npos);
  EXPECT_NE(sink.sent[1].find(R"("system_cpu_cores":-1}}})"), std::string::npos);
  // 0.1f is written as 0.1, not as its longer float expansion.
  EXPECT_NE(sink.sent[2].find(R"({"cpu_usage":0.1,)"), std::string::npos);

  log::Capture capture(log::Level::Error);
  // A failed activity call must send nothing. The sink stays at three events, and exactly one
  // error is logged under the emitter's target, with the error's message in field "e".
  desktop.answer = std::unexpected(TarnwickError::rpc_connection_failure("down"));
  run(desktop, sink, clock);
  EXPECT_EQ(sink.sent.size(), 3u);
  auto e = capture.with_message("Failed to get app activity from RPC client");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].target, "tarnwick::entity_uploader::events::app_resource_usage");
  EXPECT_EQ(*e[0].field("e"), "Failed to connect to the server: down");
}

TEST(AgentEvents, VersionAndLogUploadEvents) {
  Sink sink;
  utils::ManualWallClock clock(kWhole);
  // The version holds a double quote, which must come out escaped as \" in the event text.
  ASSERT_TRUE(app_version_information::emit(
      [] { return TarnwickResult<AppVersionInformation>(AppVersionInformation{"1.42.0 \"q\"", "abc"}); }, sink, clock));
  auto failed = app_version_information::emit(
      [] { return TarnwickResult<AppVersionInformation>(std::unexpected(TarnwickError::global_state_not_initialized())); },
      sink, clock);
  // A failing getter makes emit return the getter's error kind and send nothing, so only two
  // events reach the sink.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::GlobalStateNotInitialized);
  const auto uid = *Uuid::parse("5f0c4d6e-0000-4000-8000-00000000000a");
  // The log type is written in lower case and the uid in its hyphenated text form.
  ASSERT_TRUE(log_upload::emit(models::DebugLogUploadType::Periodic, uid, sink, clock));
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0],
            R"({"code":"WORKSTATION_ZERUZ_APP_VERSION_INFORMATION","timestamp":"2025-03-04T05:06:07+00:00",)"
            R"("message":"Application information of the workstation agent",)"
            R"("detail":{"AppVersionInformation":{"version":"1.42.0 \"q\"","commit_hash":"abc"}}})");
  EXPECT_EQ(sink.sent[1],
            R"({"code":"WORKSTATION_ZERUZ_LOG_UPLOAD","timestamp":"2025-03-04T05:06:07+00:00",)"
            R"("message":"Log upload metadata","detail":{"LogUpload":{"log_type":"periodic",)"
            R"("log_file_uid":"5f0c4d6e-0000-4000-8000-00000000000a"}}})");
}

}  // namespace
}  // namespace tarnwick::entity_uploader::events
