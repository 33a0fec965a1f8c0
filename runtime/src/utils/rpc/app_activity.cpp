/*
 * Fetches the desktop's resource figures with one Head GetAppActivity call and copies each present
 * field into an AppResourceUtilization, narrowing unsigned values to signed ones. The helper
 * counter does the presence and range check for every 64-bit counter; CPU usage is copied as is,
 * and the core count gets its own 32-bit bound.
 */
#include "runtime/src/utils/rpc/app_activity.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/rpc/secrets.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::rpc {
namespace {

// Example: 2^63 exceeds INT64_MAX and gives none instead of a negative number; an absent field
// gives none, whatever value the reply holds for it.
std::optional<std::int64_t> counter(bool present, std::uint64_t value) {
  if (!present || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity(Client client) {
  google::protobuf::Empty request;
  auto call = unary_call<::tarnwick::AppActivity>(std::move(client), "/tarnwick.Head/GetAppActivity", request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(query_status_failure(reply.error()));
  const ::tarnwick::AppActivity& a = *reply;
  entity_uploader::events::AppResourceUtilization out;
  if (a.has_cpu_usage()) out.cpu_usage = a.cpu_usage();
  out.memory_bytes = counter(a.has_memory_bytes(), a.memory_bytes());
  out.virtual_memory_bytes = counter(a.has_virtual_memory_bytes(), a.virtual_memory_bytes());
  out.total_read_bytes = counter(a.has_total_read_bytes(), a.total_read_bytes());
  out.total_written_bytes = counter(a.has_total_written_bytes(), a.total_written_bytes());
  out.accumulated_cpu_time = counter(a.has_accumulated_cpu_time(), a.accumulated_cpu_time());
  out.run_time = counter(a.has_run_time(), a.run_time());
  out.system_memory_bytes = counter(a.has_system_memory_bytes(), a.system_memory_bytes());
  // A core count above INT32_MAX leaves the field empty, as counter does for the 64-bit figures.
  if (a.has_system_cpu_cores() &&
      a.system_cpu_cores() <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    out.system_cpu_cores = static_cast<std::int32_t>(a.system_cpu_cores());
  co_return out;
}

// channel_client() is evaluated when this overload is called, so it aborts at once if no channel
// is stored.
asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity() {
  return get_app_activity(channel_client());
}

}  // namespace tarnwick::utils::rpc
