/*
 * Text forms of identifiers and socket addresses for log fields, and builders of IpAddress values
 * from bytes. The debug_text overloads nest: the VantrelIdentifiers form renders each optional
 * through dbg::option with the payload or header form, and the header form dispatches on the
 * variant's alternative.
 */
#include "vantrel/lib/src/types.hpp"

#include <cstring>

#include "runtime/src/utils/debug_text.hpp"

namespace vantrel {

namespace {
namespace dbg = tarnwick::debug;
}  // namespace

std::string debug_text(const PayloadIdentifier& p) {
  return dbg::Struct("PayloadIdentifier").field("identifier", std::to_string(p.identifier)).finish();
}

std::string debug_text(const HeaderIdentifier& h) {
  // One operator per alternative of HeaderIdentifier; std::visit does not compile if an
  // alternative is added without its operator.
  struct Visitor {
    std::string operator()(const IcmpHeaderIdentifier& i) const {
      return dbg::Struct("Icmp").field("id", std::to_string(i.id)).field("seq", std::to_string(i.seq)).finish();
    }
    std::string operator()(const TcpHeaderIdentifier& t) const {
      return dbg::Struct("Tcp")
          .field("seq", std::to_string(t.seq))
          .field("checksum", std::to_string(t.checksum))
          .finish();
    }
    std::string operator()(const TcpDerivedHeaderIdentifier& t) const {
      return dbg::Struct("TcpDerived").field("seq", std::to_string(t.seq)).finish();
    }
    std::string operator()(const UdpHeaderIdentifier& u) const {
      return dbg::Struct("Udp").field("checksum", std::to_string(u.checksum)).finish();
    }
  };
  return std::visit(Visitor{}, h);
}

std::string debug_text(const VantrelIdentifiers& ids) {
  return dbg::Struct("VantrelIdentifiers")
      .field("payload", dbg::option(ids.payload, [](const PayloadIdentifier& p) { return debug_text(p); }))
      .field("header", dbg::option(ids.header, [](const HeaderIdentifier& h) { return debug_text(h); }))
      .finish();
}

std::string socket_address_text(const SocketAddress& a) {
  std::string port = std::to_string(a.port);
  if (a.ip.v6) return "[" + ip_text(a.ip) + "]:" + port;
  return ip_text(a.ip) + ":" + port;
}

IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

// Reads exactly four bytes from `four`; v6 stays false and bytes 4 to 15 stay zero, so defaulted
// == compares two IPv4 results only on the bytes that count.
IpAddress ipv4_from_bytes(const std::uint8_t* four) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), four, 4);
  return ip;
}

// Reads exactly sixteen bytes from `sixteen`.
IpAddress ipv6_from_bytes(const std::uint8_t* sixteen) {
  IpAddress ip;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), sixteen, 16);
  return ip;
}

}  // namespace vantrel
