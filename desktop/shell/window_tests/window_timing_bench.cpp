// Part of window_idle_bench (run by hand): how long the own scheme takes to serve the largest
// embedded asset and the largest one a page loads (decompression included; medians of 50), and how
// far `get_device_ui_information` stays from its slowest look-up (each look-up timed alone, then the
// command; medians of 5).
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "desktop/shell/src/shell/assets/asset_server.hpp"
#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/assets/content_security_policy.hpp"
#include "desktop/shell/src/utils/system_information/device_ui_lookup.hpp"
#include "pal/src/device_information/common.hpp"
#include "pal/src/network_context/get_network_context.hpp"
#include "pal/src/wifi_context/get_wifi_context.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"
#include "runtime/src/utils/worker_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace tarnwick_desktop::shell::assets;
  const AssetTable& table = embedded_assets();
  // The largest file of all (the front end's source map, which only developer tools ask for) and the
  // largest one a page loads, each its own row.
  const AssetEntry* largest = nullptr;
  const AssetEntry* largest_loaded = nullptr;
  for (const auto& e : table.entries) {
    if (!largest || e.plain_size > largest->plain_size) largest = &e;
    if (!e.key.ends_with(".map") && (!largest_loaded || e.plain_size > largest_loaded->plain_size)) largest_loaded = &e;
  }
  for (const AssetEntry* entry : {largest, largest_loaded}) {
    if (!entry) continue;
    std::vector<double> serve;
    for (int i = 0; i < 50; ++i)
      serve.push_back(time_ms([&] { (void)serve_asset(table, entry->key, content_security_policy()); }));
    std::printf("asset %.*s: %zu bytes (%zu stored), served in %.2f ms (median of 50; aim for the largest: 10 ms)\n",
                static_cast<int>(entry->key.size()), entry->key.data(), entry->plain_size, entry->stored_size,
                median_ms(serve));
  }

  asio::thread_pool runtime(4);
  tarnwick::utils::WorkerPool blocking;
  const auto platform = pal::platform();
  std::vector<double> slowest, command;
  for (int i = 0; i < 5; ++i) {
    const double wifi = time_ms([&] { (void)pal::wifi_context::get_wifi_context(*platform); });
    const double device = time_ms([&] { (void)pal::device_information::get_device_context(*platform); });
    const double system = time_ms([&] { (void)pal::device_information::get_system_info(*platform); });
    const double network = time_ms([&] {
      asio::co_spawn(runtime, pal::network_context::get_network_context(*platform, blocking.get_executor()), asio::use_future).get();
    });
    slowest.push_back(std::max({wifi, device, system, network}));
    command.push_back(time_ms([&] {
      tarnwick_desktop::utils::system_information::DeviceUiSources sources{
          platform, blocking.get_executor(), {}, [] { return tarnwick::utils::os::generate_device_uid(); }};
      asio::co_spawn(runtime, tarnwick_desktop::utils::system_information::get_device_ui_information(sources), asio::use_future)
          .get();
    }));
  }
  std::printf("get_device_ui_information: %.1f ms, slowest look-up alone %.1f ms: %.1f ms over it (medians of 5; aim: 50 ms)\n",
              median_ms(command), median_ms(slowest), median_ms(command) - median_ms(slowest));
  runtime.join();
  return 0;
}
