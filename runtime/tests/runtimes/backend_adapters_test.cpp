/*
 * Checks the process-side backend adapters. RsaDeviceKeys makes keys and derives public halves.
 * ProcessGlobalState writes values into a GlobalStateCell, ProcessRuntimeStart keeps a start time,
 * and ProcessEntityUploads runs on-demand pcap retrieval. Two tests watch the heap with a PEM
 * marker to show that no freed block still holds private-key text. The helpers build distinct
 * states from one byte, so a whole GlobalStateValues can be compared at once.
 */
#include "runtime/src/runtimes/qev/backend_adapters.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/src/runtimes/runtime_uptime.hpp"
#include "testing/allocation_watch/allocation_watch.hpp"

namespace tarnwick::runtimes::qev {
namespace {

// Every byte is set to n, so different n give different uids.
Uuid uid(std::uint8_t n) {
  Uuid u;
  u.bytes.fill(n);
  return u;
}

// For the small n used here, the customer uid uid(n + 100) never equals the device uid uid(n), so
// mixed-up fields would fail a comparison.
GlobalStateValues values(std::uint8_t n) {
  return {.private_key = utils::api::SharedPem("key-" + std::to_string(n)), .sensor_gateway_url = "https://gw" + std::to_string(n) + ".test",
          .version = "1.42.0", .commit_hash = std::string(40, 'c'), .customer_uid = uid(n + 100), .device_uid = uid(n)};
}

// A generated key yields a PEM public key with the RSA PUBLIC KEY label; text that is not a key
// gives no value instead of failing hard.
TEST(BackendAdapters, DeviceKeysMakeAPublicKeyAndRejectGarbage) {
  RsaDeviceKeys keys;
  auto private_key = keys.generate_private_key();
  ASSERT_TRUE(private_key.has_value());
  auto public_key = keys.public_key_pem(*private_key);
  ASSERT_TRUE(public_key.has_value());
  EXPECT_NE(public_key->find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
  EXPECT_FALSE(keys.public_key_pem("not a key").has_value());
}

// A second set replaces the whole state, not just parts of it.
TEST(BackendAdapters, GlobalStateSetAgainReplacesTheDevice) {
  asio::thread_pool pool(1);
  tarnwick::GlobalStateCell cell;
  utils::api::ApiClientEnvironment environment;
  environment.blocking_pool = pool.get_executor();
  ProcessGlobalState state(cell, environment);
  // An empty cell reads as no value.
  EXPECT_FALSE(state.get().has_value());
  state.set(values(1));
  EXPECT_EQ(state.get(), values(1));
  state.set(values(2));
  EXPECT_EQ(state.get(), values(2));
  auto raw = cell.get();
  ASSERT_TRUE(raw.has_value());
  // set also builds an API client in the cell, on the environment's blocking pool.
  EXPECT_NE(raw->api_client, nullptr);
  // Waits for work already posted to the blocking pool before the pool and the cell go out of
  // scope.
  pool.join();
}

// The private key's PEM text: its label and the first characters of any 2048-bit key's body.
// Only a block that held key material matches; the label alone does not.
constexpr std::string_view kKeyMarker = "PRIVATE KEY-----\r\nMIIE";

TEST(BackendAdapters, NoCopyOfThePrivateKeyGoesBackToTheHeapUnwiped) {
  asio::thread_pool pool(1);
  utils::api::ApiClientEnvironment environment;
  environment.blocking_pool = pool.get_executor();
  RsaDeviceKeys keys;
  {
    SCOPED_TRACE("a key made, its public half derived, the key dropped");
    // The watch reports whether any block freed while it lives still held the marker.
    tarnwick::testing::AllocationWatch watch(kKeyMarker);
    {
      auto made = keys.generate_private_key();
      ASSERT_TRUE(made.has_value());
      // Moved into SharedPem; the end of this block drops every holder, and those frees are what
      // the watch checks.
      const utils::api::SharedPem key(std::move(*made));
      ASSERT_NE(key.view().find(kKeyMarker), std::string_view::npos);
      ASSERT_TRUE(keys.public_key_pem(key.view()).has_value());
    }
    EXPECT_FALSE(watch.marker_freed());
  }
  {
    SCOPED_TRACE("the state set, read as every cycle reads it, then replaced by another key");
    tarnwick::GlobalStateCell cell;
    ProcessGlobalState state(cell, environment);
    // Swaps the placeholder text from values() for a real generated key, so the marker can match.
    auto with_key = [](std::uint8_t n) {
      GlobalStateValues v = values(n);
      v.private_key = utils::api::SharedPem(*utils::api::generate_private_key());
      return v;
    };
    GlobalStateValues first = with_key(1);
    GlobalStateValues second = with_key(2);
    // Started after both keys exist, so only set, repeated reads and replacement are observed.
    tarnwick::testing::AllocationWatch watch(kKeyMarker);
    state.set(std::move(first));
    for (int i = 0; i < 3; ++i) {
      auto read = state.get();
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->device_uid, uid(1));
      // Each read's key compares equal to the one the cell holds.
      EXPECT_TRUE(read->private_key == cell.get()->private_key);
    }
    // The first key's last holder goes here, with the state it was in.
    state.set(std::move(second));
    EXPECT_EQ(state.get()->device_uid, uid(2));
    EXPECT_FALSE(watch.marker_freed());
  }
  pool.join();
}

// The second set_once, 7 s later, is ignored: uptime is measured from the first call, so it reads
// exactly 7 s.
TEST(BackendAdapters, RuntimeStartIsKeptFromTheFirstCall) {
  utils::ManualMonotonicClock clock;
  ProcessRuntimeStart start(clock);
  start.set_once();
  clock.advance(std::chrono::seconds(7));
  start.set_once();
  auto uptime = runtime_uptime(clock);
  ASSERT_TRUE(uptime.has_value());
  EXPECT_EQ(*uptime, std::chrono::seconds(7));
}

}  // namespace
}  // namespace tarnwick::runtimes::qev

namespace tarnwick::runtimes::qev {
namespace {

// A pcap source with no connected interface and no capture, so retrieval ends without data.
class NoInterface final : public entity_uploader::PcapSource {
 public:
  asio::awaitable<TarnwickResult<std::optional<std::string>>> connected_interface_name() override {
    co_return std::optional<std::string>{};
  }
  asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t, std::int64_t,
                                                                              std::string) override {
    co_return std::optional<std::string>{};
  }
};

TEST(BackendAdapters, OnDemandRetrievalReportsItsEndOnce) {
  // The process-wide uploader keeps the executor it was started on for the rest of the process.
  static auto* context = new asio::io_context;
  auto& io = *context;
  entity_uploader::UploaderPorts ports;
  ports.pcap_source = std::make_shared<NoInterface>();
  // The ports carry only the pcap source; retrieval reads its interface and capture from there.
  ProcessEntityUploads uploads(ports);
  int finished = 0;
  uploads.spawn_on_demand_retrieval(1700000000, [&] { ++finished; });  // before start: ends at once
  EXPECT_EQ(finished, 1);
  // After start, retrieval runs as work on this executor, so the loop below drives it until the
  // callback fires.
  uploads.start(io.get_executor());
  uploads.spawn_on_demand_retrieval(1700000000, [&] { ++finished; });
  while (finished < 2) io.run_one();
  EXPECT_EQ(finished, 2);
  // Stops the process-wide uploader, then runs whatever handlers stopping left ready.
  entity_uploader::EntityUploader::instance()->stop();
  io.poll();
}

}  // namespace
}  // namespace tarnwick::runtimes::qev
