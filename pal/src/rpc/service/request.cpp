/*
 * Builds a request's debug text with credential headers masked, and the Unknown status that
 * handlers return for error text. Metadata entries print in the order they are stored. A key in
 * the fixed list of four credential names shows Sensitive in place of its value.
 */
#include "pal/src/rpc/service/pal_service.hpp"

#include "runtime/src/utils/debug_text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace pal::rpc::service {
namespace {

// Header values that are credentials: shown by name, never by value.
bool is_credential_header(std::string_view key) {
  static constexpr std::array<std::string_view, 4> credentials = {
      "authorization", "proxy-authorization", "cookie", "set-cookie"};
  // The match is exact and case-sensitive, so masking relies on keys arriving in lower case.
  return std::ranges::find(credentials, key) != credentials.end();
}

}  // namespace

std::string request_debug_text(const Metadata& metadata, const google::protobuf::Message& message) {
  std::string out = "Request { metadata: MetadataMap { headers: {";
  bool first = true;
  for (const auto& [key, value] : metadata.entries) {
    if (!first) out += ", ";
    first = false;
    out += tarnwick::debug::str(key);
    out += ": ";
    out += is_credential_header(key) ? std::string("Sensitive") : tarnwick::debug::str(value);
  }
  out += "} }, message: ";
  out += tarnwick_rpc::debug_text(message);
  out += ", extensions: Extensions }";
  return out;
}

grpc::Status status_from_error_text(std::string display_text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::move(display_text));
}

}  // namespace pal::rpc::service
