// JSON forms of the path-tracing library's records, addresses and durations on the privileged pipe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vornhelm::models {

namespace json = tarnwick::json;

// Durations: {"secs":…,"nanos":…} (request time-outs, a path's rtt), or a number of seconds (a
// trace's total_time, a hop's rtt).
void write_secs_nanos(json::Writer& w, const vantrel::Duration& d);
json::Result<vantrel::Duration> read_secs_nanos(json::Deserializer& d);
void write_seconds(json::Writer& w, const vantrel::Duration& d);
json::Result<vantrel::Duration> read_seconds(json::Deserializer& d);
// A finite, non-negative number of seconds below 2^64, split with the fraction's nanoseconds rounded
// to the nearest (ties to even) from the exact binary value; none otherwise.
std::optional<vantrel::Duration> duration_from_seconds(double seconds);

json::Result<vantrel::IpAddress> read_ip(json::Deserializer& d);
json::Result<vantrel::VantrelProtocol> read_protocol(json::Deserializer& d);
json::Result<vantrel::VantrelStrategy> read_strategy(json::Deserializer& d);

void write_config(json::Writer& w, const vantrel::VantrelConfig& c);
json::Result<vantrel::VantrelConfig> read_config(json::Deserializer& d);

void write_vantrel(json::Writer& w, const vantrel::Vantrel& v);
json::Result<vantrel::Vantrel> read_vantrel(json::Deserializer& d);
json::Result<vantrel::NextHop> read_next_hop(json::Deserializer& d);
json::Result<vantrel::CorrelationContext> read_correlation_context(json::Deserializer& d);

// `VantrelConfig { nqueries: 3, max_ttl: 30, timeout: 1.5s, strategy: Some(Injection), interface: None }`
std::string config_debug_text(const vantrel::VantrelConfig& c);

}  // namespace vornhelm::models
