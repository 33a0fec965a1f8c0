/*
 * Renders ping results as text: a failure reason by its constant name, and one TCP ping item as a
 * line chosen by which member of its result oneof is set.
 */
#include "rpc/src/ping_text.hpp"

#include <fmt/format.h>

namespace tarnwick_rpc {

std::string ping_failure_reason_text(std::int32_t reason) {
  switch (reason) {
    case tarnwick::SOCKET_INSTANTIATION: return "SOCKET_INSTANTIATION";
    case tarnwick::TARGET_UNREACHABLE: return "TARGET_UNREACHABLE";
    case tarnwick::TIMEOUT: return "TIMEOUT";
    default: return "UNSPECIFIED";
  }
}

std::string tcp_ping_item_line(const tarnwick::TcpPing::Item& item) {
  // An item with neither rtt_ms nor error set falls to the default line.
  switch (item.item_result_case()) {
    case tarnwick::TcpPing::Item::kRttMs:
      return fmt::format("{} -> {}ms", item.source_port(), item.rtt_ms());
    case tarnwick::TcpPing::Item::kError:
      return fmt::format("{} - An error occurred: {}", item.source_port(),
                         ping_failure_reason_text(item.error()));
    default:
      return "No result present";
  }
}

}  // namespace tarnwick_rpc
