// The six kinds of test a procedure runs, each with its parameter record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

struct IcmpPingParams {
  static json::Result<IcmpPingParams> read(json::Deserializer& d);
  bool operator==(const IcmpPingParams&) const = default;
};

struct TcpPingParams {
  std::uint16_t port = 0;

  static json::Result<TcpPingParams> read(json::Deserializer& d);
  bool operator==(const TcpPingParams&) const = default;
};

struct HttpGetParams {
  bool secure = false;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  bool validate_status_code = false;
  bool validate_ssl_cert = false;

  static json::Result<HttpGetParams> read(json::Deserializer& d);
  bool operator==(const HttpGetParams&) const = default;
};

// The same shape as TcpPingParams, but its own record: its errors name it.
struct VoipMosParams {
  std::uint16_t port = 0;

  static json::Result<VoipMosParams> read(json::Deserializer& d);
  bool operator==(const VoipMosParams&) const = default;
};

struct DeviceGatewayConnectivityParams {
  std::string url;

  static json::Result<DeviceGatewayConnectivityParams> read(json::Deserializer& d);
  bool operator==(const DeviceGatewayConnectivityParams&) const = default;
};

struct Iperf3Params {
  std::optional<std::string> host;
  std::string protocol;   // passed on unchanged to whatever runs the test
  std::string direction;  // likewise
  std::uint16_t port_start = 0;
  std::uint16_t port_end = 0;
  std::optional<std::uint32_t> target_bandwidth;
  std::uint32_t window_size_kbyte = 0;
  std::uint32_t test_time_seconds = 0;
  std::uint8_t parallel_streams = 0;

  static json::Result<Iperf3Params> read(json::Deserializer& d);
  bool operator==(const Iperf3Params&) const = default;
};

// A tagged union: {"type": "TcpPing", "content": {"port": 443}} or ["TcpPing", {"port": 443}].
struct Test {
  enum class Kind { IcmpPing, TcpPing, HttpGet, VoipMos, DeviceGatewayConnectivity, Iperf3 };
  // Alternatives in the order of Kind.
  using Params = std::variant<IcmpPingParams, TcpPingParams, HttpGetParams, VoipMosParams,
                              DeviceGatewayConnectivityParams, Iperf3Params>;

  Params params;

  Kind kind() const { return static_cast<Kind>(params.index()); }

  static json::Result<Test> read(json::Deserializer& d);
  bool operator==(const Test&) const = default;
};

// The variant name, which is also the tag text: "IcmpPing", "TcpPing", ...
std::string_view kind_name(Test::Kind kind);

std::string debug_text(const IcmpPingParams& v);
std::string debug_text(const TcpPingParams& v);
std::string debug_text(const HttpGetParams& v);
std::string debug_text(const VoipMosParams& v);
std::string debug_text(const DeviceGatewayConnectivityParams& v);
std::string debug_text(const Iperf3Params& v);
std::string debug_text(const Test& v);

}  // namespace tarnwick
