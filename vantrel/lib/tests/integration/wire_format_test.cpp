// The frames the library puts on the wire, read back by tshark: every checksum valid, every field
// where it belongs. An independent reader catches what our own parser would read back wrongly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/packet/probes.hpp"
#include "vantrel/lib/src/strategies/injection/arp_frames.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {
namespace {

using Frame = std::vector<std::uint8_t>;

// Dereferences parse_ip's result unchecked, so it is only for literals known to parse.
IpAddress ip(const char* text) { return *vantrel::parse_ip(text); }

// Source MAC of every built frame; the 0x02 first octet sets the locally administered bit.
const MacAddress kOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const MacAddress kGateway = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// Builds the IPv4 packet from the probe's addresses, protocol, ttl and bytes, then frames it. The
// tshark lines below show kGateway as Ethernet destination and kOwn as source.
Frame wrap(const Probe& p) {
  return injection::build_ethernet_frame(
      injection::build_ipv4_packet(p.source.ip, p.destination.ip, protocol_number(p.protocol), p.ttl, p.bytes), false,
      kOwn, kGateway);
}

template <class T>
void put(std::ofstream& out, T v) {
  // Writes raw bytes in host order. pcap readers learn the byte order from the magic number, so no
  // swapping is needed.
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Classic pcap layout: magic, version 2.4, zone 0, sigfigs 0, snaplen 65535, then the link type.
// Each frame then gets a zero timestamp and its length as both captured and original length.
void write_pcap(const std::string& path, const std::vector<Frame>& frames) {
  std::ofstream out(path, std::ios::binary);
  put<std::uint32_t>(out, 0xa1b2c3d4);
  put<std::uint16_t>(out, 2);
  put<std::uint16_t>(out, 4);
  put<std::int32_t>(out, 0);
  put<std::uint32_t>(out, 0);
  put<std::uint32_t>(out, 65535);
  put<std::uint32_t>(out, 1);  // Ethernet
  for (const auto& f : frames) {
    for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(f.size()), static_cast<std::uint32_t>(f.size())}) {
      put(out, v);
    }
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

// One line per frame: the named fields, tab-separated, as tshark decodes them.
std::vector<std::string> tshark_fields(const std::vector<Frame>& frames, const std::vector<std::string>& fields) {
  // The process id in the name keeps concurrent test processes apart; within one process the file
  // is removed before the next call.
  const std::string path = ::testing::TempDir() + "vantrel_wire_" + std::to_string(getpid()) + ".pcap";
  write_pcap(path, frames);
  // Checksum fields get a status only when these checks are on. occurrence=f keeps the first value
  // of a repeated field, so every line has exactly one column per requested field.
  std::string command = "tshark -n -r " + path +
                        " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                        " -T fields -E occurrence=f";
  for (const auto& f : fields) command += " -e " + f;
  command += " 2>/dev/null";
  std::vector<std::string> lines;
  // If tshark cannot be started, the vector stays empty and the caller's line-count assertion
  // fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    pclose(pipe);
  }
  std::remove(path.c_str());
  return lines;
}

class WireFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs through the shell, since command -v is a shell builtin.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  }
};

// The ICMP probe has ttl 5, identifier 0x0102 read back as 258, sequence 5 and a 1020-byte IP
// packet. TCP has ttl 6, ports 33434 to 443, sequence 0x0304 read as 772, SYN set and window
// 65535. UDP has ttl 7, and 8 header bytes plus 8 payload bytes give udp.length 16 and ip.len 36.
TEST_F(WireFormat, ProbesDecodeWithValidChecksums) {
  const IpAddress src = ip("192.0.2.10");
  const IpAddress dst = ip("198.51.100.7");
  const std::vector<Frame> frames = {
      wrap(packet::icmp::create_probe(src, dst, 0, 5, 0x0102)),
      wrap(*tcp::create_probe(src, dst, 0, 6, 33434, 443, 0x0304)),
      wrap(*udp::create_probe(src, dst, 0, 7, 33434, 33435, 0xfffe)),
  };
  const auto lines = tshark_fields(frames, {"eth.dst", "eth.src", "ip.len", "ip.id", "ip.flags.df", "ip.ttl",
                                            "ip.checksum.status", "icmp.type", "icmp.ident", "icmp.seq",
                                            "icmp.checksum.status", "tcp.srcport", "tcp.dstport", "tcp.seq_raw",
                                            "tcp.flags.syn", "tcp.window_size_value", "tcp.checksum.status",
                                            "udp.srcport", "udp.dstport", "udp.length", "udp.checksum.status"});
  ASSERT_EQ(lines.size(), 3u);
  const std::string eth = "00:1a:2b:3c:4d:5e\t02:00:00:00:00:0a\t";
  // Fields of protocols absent from a frame come out empty, so every line keeps all 21 columns and
  // the trailing tabs must match too.
  EXPECT_EQ(lines[0], eth + "1020\t0x0000\t1\t5\t1\t8\t258\t5\t1\t\t\t\t\t\t\t\t\t\t");
  EXPECT_EQ(lines[1], eth + "48\t0x0000\t1\t6\t1\t\t\t\t\t33434\t443\t772\t1\t65535\t1\t\t\t\t");
  EXPECT_EQ(lines[2], eth + "36\t0x0000\t1\t7\t1\t\t\t\t\t\t\t\t\t\t\t33434\t33435\t16\t1");
}

// The ARP request is broadcast with opcode 1 and the own MAC and address as sender. The neighbour
// solicitation also goes to the Ethernet broadcast address, with hop limit 255, the target itself
// as IPv6 destination and the own MAC in its link-layer option.
TEST_F(WireFormat, NeighbourResolutionFramesDecode) {
  const std::vector<Frame> frames = {
      injection::arp::build_arp_request(kOwn, ip("192.0.2.10"), ip("192.0.2.1")),
      injection::arp::build_neighbour_solicitation(kOwn, ip("2001:db8::10"), ip("2001:db8::1")),
  };
  const auto lines = tshark_fields(frames, {"eth.dst", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
                                            "arp.dst.proto_ipv4", "ipv6.hlim", "ipv6.dst", "icmpv6.type",
                                            "icmpv6.checksum.status", "icmpv6.nd.ns.target_address",
                                            "icmpv6.opt.linkaddr"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ff:ff:ff:ff:ff:ff\t1\t02:00:00:00:00:0a\t192.0.2.10\t192.0.2.1\t\t\t\t\t\t");
  EXPECT_EQ(lines[1], "ff:ff:ff:ff:ff:ff\t\t\t\t\t255\t2001:db8::1\t135\t1\t2001:db8::1\t02:00:00:00:00:0a");
}

}  // namespace
}  // namespace vantrel
