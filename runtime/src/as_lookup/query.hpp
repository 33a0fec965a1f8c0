// The AS number that originates an IP address, from the TXT records of a public IP-to-AS mapping
// service, resolved by the platform layer (Pal DnsTxtLookup).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/src/procedure/javascript/host_services.hpp"

namespace tarnwick::as_lookup::query {

inline constexpr std::string_view ASN_ORIGIN_ZONE_V4 = "origin.asn.cymru.com";
inline constexpr std::string_view ASN_ORIGIN_ZONE_V6 = "origin6.asn.cymru.com";

struct AsLookupError {
  enum class Kind { InvalidIp, NoRecord, RecordNotParsable, LookupFailed };
  Kind kind;
  std::string subject;  // the address as passed, or the record for RecordNotParsable
  std::string message;  // LookupFailed only
  std::string display() const;
};

// The reversed-octet (IPv4) or reversed-nibble (IPv6) name under the matching zone.
std::variant<std::string, AsLookupError> build_query_name(const std::string& address);
// "AS" and the first token of the record's first field, when it is an unsigned 32-bit number.
std::optional<std::string> parse_asn(std::string_view record);
// The outcome of the DnsTxtLookup call for `address`, as the AS text or the error.
std::variant<std::string, AsLookupError> map_outcome(const std::string& address,
                                                     const procedure::javascript::DnsTxtLookupOutcome& outcome);

// The text of a gRPC status: "code: '<description>'", then ", message: <message>" when not empty.
std::string grpc_status_text(int code, std::string_view message);

// Looks the address up; `done` gets the AS text or the error (at once for an invalid address).
void lookup_asn(procedure::javascript::DnsTxtLookupCall* call, std::string address,
                std::chrono::steady_clock::time_point deadline,
                std::function<void(std::variant<std::string, AsLookupError>)> done);

}  // namespace tarnwick::as_lookup::query
