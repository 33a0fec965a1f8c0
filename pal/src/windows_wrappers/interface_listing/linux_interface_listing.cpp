/*
 * Builds the Linux interface listing from rtnetlink dumps over one socket: links, addresses,
 * default routes per family, and neighbours. The link dump is required. The address and route
 * dumps fill per-index maps, and a failure just leaves a map short. Each link then becomes a
 * ListingEntry. A link that is up and has an IPv4 address and default gateway gets a
 * GatewayRecord, but only once the gateway's MAC is found in the neighbour table, probing and
 * polling for it up to neighbour_wait_.
 */
#include "pal/src/windows_wrappers/interface_listing/linux_interface_listing.hpp"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace pal::windows_wrappers {
namespace {

// One netlink socket for the duration of a listing.
class Netlink {
 public:
  // With a two-second receive timeout, a silent kernel ends a request as a failed recv instead of
  // blocking the listing.
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ >= 0) {
      timeval tv{2, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends one request and hands every reply message to `on_message` until the dump (or the
  // acknowledgement) ends. False on any failure.
  bool request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_len,
               const std::function<void(const nlmsghdr*)>& on_message, const void* attrs = nullptr,
               std::size_t attrs_len = 0) {
    // The request holds the header and body padded by NLMSG_SPACE, then any attributes appended
    // unpadded; nlmsg_len covers the whole buffer.
    std::vector<char> buffer(NLMSG_SPACE(body_len) + attrs_len);
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    header->nlmsg_len = static_cast<std::uint32_t>(buffer.size());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    // Each request gets a fresh sequence number, and replies carrying another number, such as
    // leftovers of an earlier dump, are skipped.
    header->nlmsg_seq = ++seq_;
    std::memcpy(NLMSG_DATA(header), body, body_len);
    if (attrs_len) std::memcpy(buffer.data() + NLMSG_SPACE(body_len), attrs, attrs_len);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    // One 64 KiB buffer is used per recv, and a dump spread over several datagrams is read until
    // NLMSG_DONE.
    std::vector<char> reply(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
      if (n <= 0) return false;
      // The walk of NLMSG_OK and NLMSG_NEXT, on an unsigned remainder: the macros compare the
      // header's unsigned length with a signed one.
      std::size_t left = static_cast<std::size_t>(n);
      for (auto* msg = reinterpret_cast<const nlmsghdr*>(reply.data());
           left >= sizeof(nlmsghdr) && msg->nlmsg_len >= sizeof(nlmsghdr) && msg->nlmsg_len <= left;) {
        // The aligned length of the final message can exceed what is left, so the step is clamped
        // and the walk stops there.
        const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(msg->nlmsg_len), left);
        const nlmsghdr* next = reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(msg) + step);
        left -= step;
        if (msg->nlmsg_seq == seq_) {
          if (msg->nlmsg_type == NLMSG_DONE) return true;
          // An error message with code zero is the acknowledgement asked for by NLM_F_ACK; any
          // other code fails the request.
          if (msg->nlmsg_type == NLMSG_ERROR) return reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error == 0;
          on_message(msg);
          // A single reply without NLM_F_MULTI is the whole answer.
          if (!(msg->nlmsg_flags & NLM_F_MULTI)) return true;
        }
        msg = next;
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

template <class Header>
void for_each_attr(const nlmsghdr* msg, const std::function<void(const rtattr*)>& fn) {
  const auto* header = static_cast<const Header*>(NLMSG_DATA(msg));
  // Attributes start after the aligned fixed header. len is what remains of the message, and
  // RTA_OK ends the walk once too few bytes are left.
  int len = static_cast<int>(msg->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Header)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header) + NLMSG_ALIGN(sizeof(Header)));
       RTA_OK(a, len); a = RTA_NEXT(a, len))
    fn(a);
}

struct Link {
  std::uint32_t index = 0;
  std::string name;
  unsigned short arp_type = 0;
  std::optional<MacAddress> mac;
  // Defaults to unknown, so a link without this attribute counts as up only when it has a carrier.
  std::uint8_t operstate = IF_OPER_UNKNOWN;
  bool carrier = false;
};

// Maps the ARP hardware type onto an IANA ifType, and only Ethernet framing needs sysfs. Example:
// an ARPHRD_ETHER link "wlan0" with /sys/class/net/wlan0/wireless present gives 71, so
// from_if_type yields Wifi. A failed existence check falls back to Ethernet.
std::uint32_t if_type_of(const Link& link, const std::string& sysfs_root) {
  if (link.arp_type == ARPHRD_ETHER) {
    std::error_code ec;
    const bool wireless = std::filesystem::exists(sysfs_root + "/class/net/" + link.name + "/wireless", ec);
    return wireless ? kIfTypeWifi : kIfTypeEthernet;
  }
  if (link.arp_type == ARPHRD_LOOPBACK) return 24;  // softwareLoopback
  if (link.arp_type == ARPHRD_PPP) return 23;
  if (link.arp_type == ARPHRD_NONE || link.arp_type == ARPHRD_TUNNEL || link.arp_type == ARPHRD_TUNNEL6 ||
      link.arp_type == ARPHRD_SIT)
    return 131;  // tunnel
  return 1;      // other
}

// Accepts states that hold a known link-layer address; incomplete, failed, noarp and none entries
// are rejected.
bool usable_neighbour_state(std::uint16_t state) {
  return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

// Dumps the whole IPv4 neighbour table. It keeps the last entry on the given index whose
// destination is the gateway, whose state is usable and whose MAC is six non-zero bytes. A failed
// dump yields whatever was matched before the failure.
std::optional<MacAddress> neighbour_mac(Netlink& nl, std::uint32_t index, const Ipv4Address& gateway) {
  std::optional<MacAddress> found;
  ndmsg query{};
  query.ndm_family = AF_INET;
  nl.request(RTM_GETNEIGH, NLM_F_DUMP, &query, sizeof query, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(msg));
    if (static_cast<std::uint32_t>(nd->ndm_ifindex) != index || !usable_neighbour_state(nd->ndm_state)) return;
    std::optional<Ipv4Address> dst;
    std::optional<MacAddress> lladdr;
    for_each_attr<ndmsg>(msg, [&](const rtattr* a) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) {
        Ipv4Address ip;
        std::memcpy(ip.bytes.data(), RTA_DATA(a), 4);
        dst = ip;
      } else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
        MacAddress m;
        std::memcpy(m.bytes.data(), RTA_DATA(a), 6);
        lladdr = m;
      }
    });
    if (dst == gateway && lladdr && *lladdr != MacAddress{}) found = lladdr;
  });
  return found;
}

// Asks the kernel to resolve the gateway: a neighbour entry to be resolved where the process may
// make one, and in any case one datagram towards the gateway's discard port, which makes the
// kernel resolve it on its own.
void start_resolution(Netlink& nl, std::uint32_t index, const Ipv4Address& gateway) {
  ndmsg nd{};
  nd.ndm_family = AF_INET;
  nd.ndm_ifindex = static_cast<int>(index);
  nd.ndm_state = NUD_NONE;
  nd.ndm_flags = NTF_USE;
  alignas(4) char attr[RTA_SPACE(4)] = {};
  auto* a = reinterpret_cast<rtattr*>(attr);
  a->rta_type = NDA_DST;
  a->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(a), gateway.bytes.data(), 4);
  // The reply is ignored. The neighbour request may be refused without network privileges, and the
  // datagram below is sent either way.
  nl.request(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, &nd, sizeof nd, [](const nlmsghdr*) {}, attr,
             sizeof attr);

  // This socket lives only for one zero-byte MSG_DONTWAIT send whose result is not checked; if the
  // socket cannot be opened, the send is skipped.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr, gateway.bytes.data(), 4);
  ::sendto(udp, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(udp);
}

}  // namespace

std::vector<ListingEntry> LinuxInterfaceListing::list() const {
  Netlink nl;
  if (!nl.ok()) return {};

  std::vector<Link> links;
  ifinfomsg link_query{};
  link_query.ifi_family = AF_UNSPEC;
  // The link dump is the only required one: without it there is nothing to list, so its failure
  // yields an empty listing.
  const bool links_ok = nl.request(RTM_GETLINK, NLM_F_DUMP, &link_query, sizeof link_query, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    Link link;
    link.index = static_cast<std::uint32_t>(info->ifi_index);
    link.arp_type = info->ifi_type;
    for_each_attr<ifinfomsg>(msg, [&](const rtattr* a) {
      switch (a->rta_type) {
        case IFLA_IFNAME: link.name = static_cast<const char*>(RTA_DATA(a)); break;
        case IFLA_ADDRESS:
          if (RTA_PAYLOAD(a) == 6) {
            MacAddress m;
            std::memcpy(m.bytes.data(), RTA_DATA(a), 6);
            link.mac = m;
          }
          break;
        case IFLA_OPERSTATE: link.operstate = *static_cast<const std::uint8_t*>(RTA_DATA(a)); break;
        case IFLA_CARRIER: link.carrier = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0; break;
        default: break;
      }
    });
    links.push_back(std::move(link));
  });
  if (!links_ok) return {};

  std::map<std::uint32_t, std::vector<Ipv4WithPrefix>> ipv4;
  std::map<std::uint32_t, bool> has_ipv6;
  ifaddrmsg addr_query{};
  addr_query.ifa_family = AF_UNSPEC;
  // A failed address dump is tolerated. Links then have no IPv4 addresses and fail the gateway
  // condition below.
  nl.request(RTM_GETADDR, NLM_F_DUMP, &addr_query, sizeof addr_query, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (info->ifa_family == AF_INET6) {
      // Only the presence of an IPv6 address is kept; later it decides whether IPv6 gateways are
      // copied into the record.
      has_ipv6[info->ifa_index] = true;
      return;
    }
    if (info->ifa_family != AF_INET) return;
    std::optional<Ipv4Address> local, address;
    for_each_attr<ifaddrmsg>(msg, [&](const rtattr* a) {
      if (RTA_PAYLOAD(a) != 4) return;
      Ipv4Address ip;
      std::memcpy(ip.bytes.data(), RTA_DATA(a), 4);
      if (a->rta_type == IFA_LOCAL) local = ip;
      if (a->rta_type == IFA_ADDRESS) address = ip;
    });
    // IFA_LOCAL is preferred because on point-to-point links IFA_ADDRESS holds the peer; otherwise
    // both carry the same address.
    if (auto chosen = local ? local : address) ipv4[info->ifa_index].push_back({*chosen, info->ifa_prefixlen});
  });

  std::map<std::uint32_t, std::vector<Ipv4Address>> gateways4;
  std::map<std::uint32_t, std::vector<Ipv6Address>> gateways6;
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg route_query{};
    route_query.rtm_family = static_cast<unsigned char>(family);
    nl.request(RTM_GETROUTE, NLM_F_DUMP, &route_query, sizeof route_query, [&](const nlmsghdr* msg) {
      if (msg->nlmsg_type != RTM_NEWROUTE) return;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
      // Only default routes (prefix length 0) of unicast type are kept.
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
      std::uint32_t table = rt->rtm_table, oif = 0;
      std::vector<unsigned char> gateway;
      for_each_attr<rtmsg>(msg, [&](const rtattr* a) {
        // RTA_TABLE overrides rtm_table, which is one byte and cannot hold larger table ids.
        if (a->rta_type == RTA_TABLE) table = *static_cast<const std::uint32_t*>(RTA_DATA(a));
        if (a->rta_type == RTA_OIF) oif = *static_cast<const std::uint32_t*>(RTA_DATA(a));
        if (a->rta_type == RTA_GATEWAY) {
          const auto* p = static_cast<const unsigned char*>(RTA_DATA(a));
          gateway.assign(p, p + RTA_PAYLOAD(a));
        }
      });
      // Only main-table routes with an output interface count; the gateway is filed under that
      // interface's index.
      if (table != RT_TABLE_MAIN || oif == 0) return;
      if (family == AF_INET && gateway.size() == 4) {
        Ipv4Address ip;
        std::memcpy(ip.bytes.data(), gateway.data(), 4);
        gateways4[oif].push_back(ip);
      } else if (family == AF_INET6 && gateway.size() == 16) {
        Ipv6Address ip;
        std::memcpy(ip.bytes.data(), gateway.data(), 16);
        gateways6[oif].push_back(ip);
      }
    });
  }

  std::vector<ListingEntry> out;
  for (const Link& link : links) {
    ListingEntry e;
    e.index = link.index;
    e.name = link.name;
    // The kernel name doubles as the friendly name, so the alias in InterfaceRow is the same name.
    e.friendly_name = link.name;
    e.kind = InterfaceKind::from_if_type(if_type_of(link, sysfs_root_));
    // Non-Ethernet links, and Ethernet links without a six-byte address, get an all-zero MAC
    // rather than none.
    e.hardware_address = link.arp_type == ARPHRD_ETHER && link.mac ? *link.mac : MacAddress{};
    if (auto it = ipv4.find(link.index); it != ipv4.end()) e.ipv4 = it->second;
    // Example: a tun device reporting IF_OPER_UNKNOWN with carrier 1 counts as up, while
    // IF_OPER_DORMANT never does.
    const bool up = link.operstate == IF_OPER_UP || (link.operstate == IF_OPER_UNKNOWN && link.carrier);
    const auto gw = gateways4.find(link.index);
    if (up && gw != gateways4.end() && !e.ipv4.empty()) {
      // Only the first IPv4 default gateway is resolved, though the record keeps all of them.
      const Ipv4Address gateway = gw->second.front();
      auto mac = neighbour_mac(nl, link.index, gateway);
      if (!mac) {
        start_resolution(nl, link.index, gateway);
        // Polls every 50 ms until the deadline. A 500 ms wait allows about ten further dumps, and
        // a zero wait allows none.
        const auto deadline = std::chrono::steady_clock::now() + neighbour_wait_;
        while (!mac && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          mac = neighbour_mac(nl, link.index, gateway);
        }
      }
      if (mac) {
        GatewayRecord record;
        record.mac_address = *mac;
        record.ipv4 = gw->second;
        // IPv6 gateways are attached only when the link holds an IPv6 address.
        if (has_ipv6[link.index]) {
          if (auto g6 = gateways6.find(link.index); g6 != gateways6.end()) record.ipv6 = g6->second;
        }
        e.gateway = std::move(record);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pal::windows_wrappers
