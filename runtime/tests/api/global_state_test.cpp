#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "runtime/src/global_state/global_state.hpp"

namespace tarnwick {
namespace {

Uuid uid(std::uint8_t n) {
  Uuid u;
  u.bytes.fill(n);
  return u;
}

GlobalState::Input input(std::uint8_t n) {
  return {.private_key = utils::api::SharedPem("key-" + std::to_string(n)), .sensor_gateway_url = "https://gw" + std::to_string(n) + ".test",
          .version = "1.42.0", .commit_hash = std::string(40, 'a'), .customer_uid = uid(n + 100), .device_uid = uid(n)};
}

utils::api::ApiClientEnvironment env(asio::thread_pool& pool) {
  utils::api::ApiClientEnvironment e;
  e.blocking_pool = pool.get_executor();
  return e;
}

TEST(GlobalState, UnsetThenSetThenReplacedWhole) {
  asio::thread_pool pool(1);
  GlobalStateCell cell;
  ASSERT_FALSE(cell.get().has_value());
  EXPECT_EQ(cell.get().error().message(), "Tried to use global state before it was initialized");
  EXPECT_EQ(cell.set_restrictions({Restriction::DoNotUploadFiles}).error().kind(),
            TarnwickError::Kind::GlobalStateNotInitialized);

  EXPECT_TRUE(cell.init(input(1), env(pool)));
  auto a = cell.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->restrictions.empty());
  EXPECT_EQ(a->sensor_gateway_url, "https://gw1.test");
  EXPECT_EQ(a->api_client, cell.get()->api_client);  // copies share the one client
  EXPECT_EQ(a->api_client->middleware().gateway_url(), "https://gw1.test");

  ASSERT_TRUE(cell.set_restrictions({Restriction::DoNotUploadIssues}).has_value());
  EXPECT_EQ(cell.get()->restrictions, std::vector<Restriction>{Restriction::DoNotUploadIssues});
  ASSERT_TRUE(cell.set_restrictions({}).has_value());
  EXPECT_TRUE(cell.get()->restrictions.empty());

  // A new device or key replaces the state and its client; a copy taken before keeps its own.
  EXPECT_FALSE(cell.init(input(2), env(pool)));
  auto b = cell.get();
  EXPECT_EQ(b->private_key, "key-2");
  EXPECT_EQ(b->device_uid, uid(2));
  EXPECT_EQ(b->api_client->middleware().gateway_url(), "https://gw2.test");
  EXPECT_NE(b->api_client, a->api_client);
  EXPECT_EQ(a->private_key, "key-1");
}

TEST(GlobalState, ReadersAlwaysSeeOneWholeState) {
  asio::thread_pool pool(1);
  GlobalStateCell cell;
  cell.init(input(1), env(pool));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = cell.get();
      const std::string n = std::to_string(s->device_uid.bytes[0]);
      if (s->private_key != "key-" + n || s->sensor_gateway_url != "https://gw" + n + ".test") ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    cell.init(input(static_cast<std::uint8_t>(1 + i % 3)), env(pool));
    cell.set_restrictions({Restriction::RunOnlyAdminTasks});
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tarnwick
