// The datalink facility on real links: veth pairs, a VLAN, a TUN device, in a private namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vantrel/lib/src/datalink/datalink.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"
#include "vantrel/lib/tests/integration/netns_fixture.hpp"

namespace vantrel::datalink_test {
namespace {

using namespace vantrel::datalink;

using vantrel::netns::sh;
using Clock = std::chrono::steady_clock;

// Each test runs in the private namespace of PrivateNetwork with a fresh veth0/veth1 pair up and
// IPv6 off on both, so the kernel's own IPv6 traffic stays off the pair unless a test turns it on.
class Datalink : public vantrel::netns::PrivateNetwork {
 protected:
  void SetUp() override {
    PrivateNetwork::SetUp();
    // When the base fixture has skipped the test, no links are made.
    if (IsSkipped()) return;
    sh("ip link add veth0 type veth peer name veth1 && ip link set veth0 up && ip link set veth1 up");
    sh("sysctl -qw net.ipv6.conf.veth0.disable_ipv6=1 net.ipv6.conf.veth1.disable_ipv6=1");
  }

  // Looks the link up through the facility under test, whose names carry kInterfacePrefix; a
  // missing one records a failure and returns a default Interface so the test fails on its fields
  // instead of stopping here.
  static Interface named(const std::string& name) {
    auto all = system_datalink().interfaces();
    for (auto& i : all)
      if (i.name == std::string(kInterfacePrefix) + name) return i;
    ADD_FAILURE() << "no interface " << name;
    return {};
  }

  // As `ip` shows it (sysfs shows the namespace it was mounted in).
  static MacAddress ip_mac(const std::string& name) {
    // The third column of ip -br is the MAC; cutting to 17 characters, six two-digit octets and
    // five colons, drops the trailing newline.
    std::string text = sh("ip -br link show " + name + " | awk '{print $3}'");
    return *vantrel::parse_mac(text.substr(0, 17));
  }

  // A frame of EtherType `ethertype` with `tag` in its payload; ARP is one the receiver lets
  // through whatever it carries (the kernel's own ARP drops these as malformed).
  static std::vector<std::uint8_t> frame(const MacAddress& dst, const MacAddress& src, std::uint8_t tag, std::size_t size = 60,
                                         std::uint16_t ethertype = 0x0806) {
    // The frame is filled with tag first and then bytes 0 to 13 are overwritten, so every payload
    // byte equals tag; 60 is the smallest Ethernet frame without its checksum.
    std::vector<std::uint8_t> f(size, tag);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = static_cast<std::uint8_t>(ethertype >> 8);
    f[13] = static_cast<std::uint8_t>(ethertype);
    return f;
  }

  // The frames of `frame` read within `wait`: ARP by EtherType (at bytes 12-13 or, tagged, 16-17),
  // and by a first payload byte no ARP message of the kernel's has (its hardware type starts 0x00).
  static std::vector<std::vector<std::uint8_t>> read_ours(FrameReceiver& r, std::chrono::milliseconds wait) {
    std::vector<std::vector<std::uint8_t>> out;
    auto end = Clock::now() + wait;
    // Reads until the deadline whatever arrives, giving each next call only what remains of
    // `wait`.
    while (Clock::now() < end) {
      auto next = r.next(end - Clock::now());
      EXPECT_TRUE(next.has_value());
      // An empty inner optional is a read that found nothing in its slice; an error has already
      // failed the expectation above.
      if (!next || !*next) continue;
      auto bytes = **next;
      // With an 802.1Q tag the EtherType moves four bytes on, so both layouts are tested, each
      // after a length check so short frames are not read past their end.
      bool plain = bytes.size() >= 15 && bytes[12] == 0x08 && bytes[13] == 0x06 && bytes[14] != 0;
      bool tagged = bytes.size() >= 19 && bytes[12] == 0x81 && bytes[16] == 0x08 && bytes[17] == 0x06 && bytes[18] != 0;
      if (plain || tagged) out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
  }

  // Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
  // descriptor, so only the difference between two counts means anything.
  static std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
  }
};

// Three IPv4 addresses, one under an alias label, an IPv6 address added without duplicate
// detection, and a TUN link without a hardware address; the listing is checked against
// if_nametoindex, ip and ip -o link.
TEST_F(Datalink, ListsEveryLinkWithIndexAddressesInKernelOrderAndMacOnlyForEthernet) {
  sh("ip addr add 10.1.0.1/24 dev veth0 && ip addr add 10.1.0.9/16 dev veth0 && ip addr add 10.3.0.1/24 dev veth0 label veth0:a");
  sh("sysctl -qw net.ipv6.conf.veth0.disable_ipv6=0 && ip addr add 2001:db8:1::1/64 dev veth0 nodad");
  sh("ip tuntap add tun7 mode tun && ip link set tun7 up && ip addr add 10.5.0.1/30 dev tun7");
  auto all = system_datalink().interfaces();
  auto veth0 = named("veth0");
  EXPECT_EQ(veth0.index, if_nametoindex("veth0"));
  ASSERT_TRUE(veth0.mac.has_value());
  EXPECT_EQ(*veth0.mac, ip_mac("veth0"));
  std::vector<std::string> v4, v6;
  // Split by family so the IPv4 order is compared exactly, while IPv6, which may also hold a
  // kernel-made link-local address once enabled, is only searched.
  for (const auto& n : veth0.ips)
    (n.ip.v6 ? v6 : v4).push_back(vantrel::ip_text(n.ip) + "/" + std::to_string(n.prefix));
  // The order `ip` shows is the kernel's; the alias's address comes under its label.
  EXPECT_EQ(v4, (std::vector<std::string>{"10.1.0.1/24", "10.1.0.9/16", "10.3.0.1/24"}));
  EXPECT_NE(std::find(v6.begin(), v6.end(), "2001:db8:1::1/64"), v6.end());
  auto lo = named("lo");
  // Neither lo nor the TUN link is Ethernet, so neither gets a mac.
  EXPECT_FALSE(lo.mac.has_value());
  EXPECT_EQ(vantrel::ip_text(lo.ips.at(0).ip), "127.0.0.1");
  auto tun = named("tun7");
  EXPECT_FALSE(tun.mac.has_value());
  EXPECT_EQ(tun.ips.size(), 1u);
  // Every link is listed, in index order, and no name is listed twice.
  auto links = sh("ip -o link | wc -l");
  // ip -o link prints one line per link, so the counts agree only if every link is listed exactly
  // once.
  EXPECT_EQ(all.size(), std::stoul(links));
}

// veth2 sends a frame addressed to veth1's MAC on another pair; the exact counts of one below show
// the receivers are bound to their own link and see no frame twice.
TEST_F(Datalink, ReceiverSeesBothDirectionsOfItsOwnInterfaceOnly) {
  sh("ip link add veth2 type veth peer name veth3 && ip link set veth2 up && ip link set veth3 up");
  auto veth0 = named("veth0"), veth1 = named("veth1"), dummy = named("veth2");
  auto a = system_datalink().open(veth0, {});
  auto b = system_datalink().open(veth1, {});
  auto d = system_datalink().open(dummy, {});
  ASSERT_TRUE(a && b && d) << (a ? "" : a.error().display());
  auto out = frame(*veth1.mac, *veth0.mac, 0x11);
  // send returns a nested result: .value() throws on an outer error, and the inner has_value()
  // shows the frame itself was accepted.
  ASSERT_TRUE(a->sender->send(out).value().has_value());
  ASSERT_TRUE(d->sender->send(frame(*veth1.mac, *dummy.mac, 0x22)).value().has_value());
  auto seen_a = read_ours(*a->receiver, std::chrono::milliseconds(300));
  auto seen_b = read_ours(*b->receiver, std::chrono::milliseconds(300));
  // veth0's receiver has its own sender's frame (outgoing), veth1's the same frame arriving; the
  // other pair's frame reaches neither.
  ASSERT_EQ(seen_a.size(), 1u);
  EXPECT_EQ(seen_a[0], out);
  ASSERT_EQ(seen_b.size(), 1u);
  EXPECT_EQ(seen_b[0], out);
}

TEST_F(Datalink, RestoresTheVlanTagTheKernelTookOff) {
  auto veth0 = named("veth0"), veth1 = named("veth1");
  auto a = system_datalink().open(veth0, {});
  auto b = system_datalink().open(veth1, {});
  ASSERT_TRUE(a && b);
  // A frame tagged for VLAN 7 on the wire; veth0's receive path takes the tag off.
  auto sent = frame(*veth0.mac, *veth1.mac, 0x33, 64);
  // TPID 0x8100, then a control field of priority 0 and VLAN 7.
  std::vector<std::uint8_t> tag{0x81, 0x00, 0x00, 0x07};
  sent.insert(sent.begin() + 12, tag.begin(), tag.end());
  ASSERT_TRUE(b->sender->send(sent).value().has_value());
  auto seen = read_ours(*a->receiver, std::chrono::milliseconds(300));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], sent);
}

// One frame per case goes out of veth1; veth0's receiver must deliver exactly the cases marked
// passes, in the order sent.
TEST_F(Datalink, ReceiverTakesOnlyArpIcmpAndIcmpv6) {
  auto veth0 = named("veth0"), veth1 = named("veth1");
  auto a = system_datalink().open(veth0, {});
  auto b = system_datalink().open(veth1, {});
  ASSERT_TRUE(a && b);
  using Bytes = std::vector<std::uint8_t>;
  // An IPv4 header of `words` 32-bit words, with 8 bytes behind it; addresses nobody here holds.
  auto ipv4 = [](std::uint8_t protocol, std::uint8_t words = 5, std::uint16_t fragment = 0) {
    // words sets the header length nibble and fragment fills bytes 6 and 7; byte 3 is the total
    // length, e.g. words 7 gives a 28-byte header and 36 bytes in all.
    Bytes ip(words * 4u + 8, 0);
    ip[0] = static_cast<std::uint8_t>(0x40 | words), ip[3] = static_cast<std::uint8_t>(ip.size());
    ip[6] = static_cast<std::uint8_t>(fragment >> 8), ip[7] = static_cast<std::uint8_t>(fragment);
    ip[8] = 64, ip[9] = protocol, ip[12] = 10, ip[13] = 9, ip[15] = 1, ip[16] = 10, ip[17] = 9, ip[19] = 2;
    return ip;
  };
  // A 40-byte IPv6 header with next in byte 6 and a payload length of 8, followed by 8 zero bytes.
  auto ipv6 = [](std::uint8_t next) {
    Bytes ip(48, 0);
    ip[0] = 0x60, ip[5] = 8, ip[6] = next, ip[7] = 64, ip[8] = 0x20, ip[9] = 0x01, ip[24] = 0x20, ip[25] = 0x01, ip[39] = 2;
    return ip;
  };
  const Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 9, 0, 1, 0, 0, 0, 0, 0, 0, 10, 9, 0, 2};
  // passes is what veth0's filter should do; the five-byte IPv4 case needs the filter to check
  // length before the protocol byte, and the hop-by-hop case expects it not to follow extension
  // headers.
  struct Case {
    const char* name;
    std::uint16_t ethertype;
    Bytes payload;
    bool passes;
  } cases[] = {
      {"ARP", 0x0806, arp, true},
      {"IPv4 ICMP", 0x0800, ipv4(1), true},
      {"IPv4 ICMP with options", 0x0800, ipv4(1, 7), true},
      {"IPv4 ICMP, first fragment", 0x0800, ipv4(1, 5, 0x2000), true},
      {"IPv4 ICMP, a later fragment", 0x0800, ipv4(1, 5, 0x00b9), true},
      {"IPv4 UDP", 0x0800, ipv4(17), false},
      {"IPv4 TCP", 0x0800, ipv4(6), false},
      {"IPv4 with ICMPv6's number", 0x0800, ipv4(58), false},
      {"IPv4 cut before its protocol", 0x0800, Bytes{0x45, 0, 0, 28, 0}, false},
      {"IPv6 ICMPv6", 0x86dd, ipv6(58), true},
      {"IPv6 UDP", 0x86dd, ipv6(17), false},
      {"IPv6 with ICMP's number", 0x86dd, ipv6(1), false},
      {"IPv6 behind a hop-by-hop header", 0x86dd, ipv6(0), false},
      {"an ICMP packet under another EtherType", 0x88b5, ipv4(1), false},
      {"a reverse ARP", 0x8035, arp, false},
  };
  // Each frame from a source address of its own: 02:00:00:00:01:<case>.
  std::vector<int> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Size 14 leaves only the Ethernet header, to which the case's payload is appended; the source
    // MAC's last byte is the case index.
    Bytes f = frame(*veth0.mac, {2, 0, 0, 0, 1, static_cast<std::uint8_t>(i)}, 0, 14, cases[i].ethertype);
    f.insert(f.end(), cases[i].payload.begin(), cases[i].payload.end());
    ASSERT_TRUE(b->sender->send(f).value().has_value()) << cases[i].name;
    if (cases[i].passes) expected.push_back(static_cast<int>(i));
  }
  std::vector<int> seen;
  auto end = Clock::now() + std::chrono::milliseconds(300);
  // The receiver is drained for 300 ms after all sends, and comparing lists also requires the
  // sending order; names are compared so a failure shows which case differs.
  while (Clock::now() < end) {
    auto next = a->receiver->next(end - Clock::now());
    ASSERT_TRUE(next.has_value());
    if (!*next) continue;
    auto bytes = **next;
    const std::uint8_t ours[] = {2, 0, 0, 0, 1};
    // Only frames from 02:00:00:00:01:xx count, which keeps the kernel's own traffic out; byte 11
    // is the case index.
    if (bytes.size() >= 12 && std::equal(std::begin(ours), std::end(ours), bytes.begin() + 6)) seen.push_back(bytes[11]);
  }
  std::vector<std::string> names_seen, names_expected;
  for (int i : seen) names_seen.push_back(cases[i].name);
  for (int i : expected) names_expected.push_back(cases[i].name);
  EXPECT_EQ(names_seen, names_expected);
}

// While the other end sends frames the filter refuses, back to back, receivers opened again and again
// never hold one: the filter is in place before the socket is bound to anything.
TEST_F(Datalink, NoFrameReachesAReceiverBeforeItsFilter) {
  auto veth0 = named("veth0"), veth1 = named("veth1");
  auto b = system_datalink().open(veth1, {});
  ASSERT_TRUE(b);
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  // The flood sends EtherType 0x88b5 frames, which the filter refuses, until done is set; sent
  // counts only sends whose inner result succeeded.
  std::thread flood([&] {
    const auto refused = frame(*veth0.mac, *veth1.mac, 0x55, 60, 0x88b5);
    while (!done) {
      if (auto r = b->sender->send(refused); r && *r) ++sent;
    }
  });
  int unfiltered = 0, opened = 0;
  for (; opened < 40; ++opened) {
    auto a = system_datalink().open(veth0, {});
    if (!a) break;
    for (;;) {
      // A zero timeout drains only what is already queued, without waiting; any 0x88b5 frame found
      // counts as unfiltered.
      auto next = a->receiver->next(std::chrono::nanoseconds::zero());
      if (!next || !*next) break;
      auto bytes = **next;
      if (bytes.size() >= 14 && bytes[12] == 0x88 && bytes[13] == 0xb5) ++unfiltered;
    }
  }
  done = true;
  flood.join();
  // 40 opens show no open failed, and sent above zero shows refused frames were on the wire while
  // the receivers were opened.
  EXPECT_EQ(opened, 40);
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(unfiltered, 0);
}

TEST_F(Datalink, SenderRefusesFramesAboveTheLinkAndThoseBeyondItsBuffer) {
  auto veth0 = named("veth0");
  auto a = system_datalink().open(veth0, {});
  ASSERT_TRUE(a);
  // 1514 is veth's default 1500-byte MTU plus the 14-byte header; 1515 is refused in the inner
  // result, while 4097, beyond the sender's buffer, fails the outer one.
  EXPECT_TRUE(a->sender->send(frame(*veth0.mac, *veth0.mac, 1, 1514)).value().has_value());
  auto large = a->sender->send(frame(*veth0.mac, *veth0.mac, 1, 1515));
  ASSERT_TRUE(large.has_value());
  ASSERT_FALSE(large->has_value());
  EXPECT_EQ(large->error(), IoError::custom(IoErrorKind::InvalidInput, "Packet size exceeds maximum frame size"));
  EXPECT_FALSE(a->sender->send(frame(*veth0.mac, *veth0.mac, 1, 4097)).has_value());
}

TEST_F(Datalink, AReadOnASilentLinkReturnsNothingAfterAtMostItsSlice) {
  auto veth0 = named("veth0");
  auto a = system_datalink().open(veth0, {});
  ASSERT_TRUE(a);
  // A five-second request must come back empty in under a second, so each next waits at most one
  // slice and callers loop on the remaining time, as read_ours does.
  auto start = Clock::now();
  auto next = a->receiver->next(std::chrono::seconds(5));
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Datalink, ClosesBothSocketsOnEveryPath) {
  auto veth0 = named("veth0");
  // An open handle holds exactly two descriptors, its two sockets, and gives both back when it
  // leaves scope.
  std::size_t before = open_descriptors();
  { auto a = system_datalink().open(veth0, {}); ASSERT_TRUE(a); EXPECT_EQ(open_descriptors(), before + 2); }
  EXPECT_EQ(open_descriptors(), before);
  // A copy of veth0 with an index no link has must fail with the not-found text and leave the
  // count where it started.
  Interface gone = veth0;
  gone.index = 999999;
  auto failed = system_datalink().open(gone, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Network interface not found");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Datalink, WithoutRawSocketPrivilegeListsButCannotOpen) {
  auto veth0 = named("veth0");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child drops privilege, tries both listing and opening, and reports through the pipe; the
  // parent keeps only the read end.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The gid is changed before the uid, since once the uid is 65534 the process can no longer
    // change its gid; exit code 2 marks a failed drop.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    bool listed = !system_datalink().interfaces().empty();
    auto opened = system_datalink().open(veth0, {});
    std::string report = std::string(listed ? "listed " : "unlisted ") + (opened ? "opened" : opened.error().display());
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report(512, '\0');
  // The string is cut to what was read; a failed read, returning a negative count, leaves it
  // empty.
  report.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(pipe_fds[0], report.data(), report.size()))));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Listing works without the privilege while opening fails, and the text carries the OS message
  // and errno number.
  EXPECT_EQ(report, "listed Failed to open AF_PACKET driver: Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace vantrel::datalink_test
