// The datalink facility on Linux: the interface list from getifaddrs, and a channel of two
// AF_PACKET raw sockets on the interface's index.
//
// The sender is made with protocol 0, so the kernel queues nothing on it. The receiver is made with
// protocol 0 as well and gets ETH_P_ALL only in its bind to the interface's index: created with
// ETH_P_ALL it would queue every interface's frames until the bind. Bound so, it sees the frames of
// both directions, the sender's own among them. Its filter is attached before that bind, so that
// no frame it would refuse is ever queued.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "vantrel/lib/src/datalink/datalink.hpp"

namespace vantrel::datalink {

namespace {

// The receiver must hold every frame of the largest trace the service allows (the probes
// themselves come back through it, and a reply may wait until the last probe has left). The kernel
// charges a frame's whole buffer, several KiB on some drivers, against this limit.
constexpr int kReceiveQueueBytes = 32 * 1024 * 1024;
// A frame of 1515 bytes or more does not fit an Ethernet link's 1500-byte payload.
constexpr std::size_t kMaxFrame = 1514;
// One read waits no longer than this, so that a phase on a silent link ends close to its deadline.
constexpr auto kLongestRead = std::chrono::milliseconds(100);

// The system's error, its text behind `prefix`.
IoError os_io_error(int code, std::string_view prefix = {}) {
  IoError e = IoError::from_os(code);
  e.message.insert(0, prefix);
  return e;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class PacketSender final : public FrameSender {
 public:
  PacketSender(FileDescriptor fd, int index, std::size_t write_buffer)
      : fd_(std::move(fd)), index_(index), write_buffer_(write_buffer) {}

  SendOutcome send(std::span<const std::uint8_t> frame) override {
    if (frame.size() > write_buffer_) return std::nullopt;
    if (frame.size() > kMaxFrame) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "Packet size exceeds maximum frame size"));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = index_;
    to.sll_halen = 6;
    if (frame.size() >= 14) {
      // The frame's own EtherType, so that the kernel's taps and queues see the right protocol.
      std::memcpy(&to.sll_protocol, frame.data() + 12, 2);
      std::memcpy(to.sll_addr, frame.data(), 6);
    }
    for (;;) {
      ssize_t n = ::sendto(fd_.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (n >= 0) return std::expected<void, IoError>{};
      if (errno == EINTR) continue;
      return std::unexpected(os_io_error(errno, "Failed to send packet: "));
    }
  }

 private:
  FileDescriptor fd_;
  int index_;
  std::size_t write_buffer_;
};

class PacketReceiver final : public FrameReceiver {
 public:
  PacketReceiver(FileDescriptor fd, std::size_t read_buffer) : fd_(std::move(fd)), buffer_(read_buffer + 4), limit_(read_buffer) {}

  std::expected<std::optional<std::span<const std::uint8_t>>, IoError> next(std::chrono::nanoseconds max_wait) override {
    max_wait = std::clamp(max_wait, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(kLongestRead));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(max_wait);
    timespec wait{static_cast<time_t>(secs.count()), static_cast<long>((max_wait - secs).count())};
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::ppoll(&p, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) return std::optional<std::span<const std::uint8_t>>{};
      return std::unexpected(os_io_error(errno));
    }
    if (ready == 0) return std::optional<std::span<const std::uint8_t>>{};
    // Room for a restored VLAN tag in front of the frame's own bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec iov{buffer_.data() + 4, limit_};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::optional<std::span<const std::uint8_t>>{};
      return std::unexpected(os_io_error(errno));
    }
    std::size_t length = std::min(static_cast<std::size_t>(n), limit_);
    std::uint8_t* start = buffer_.data() + 4;
    // The kernel takes an 802.1Q tag off before packet sockets see the frame; it is put back, so
    // that the frame reads as it was on the wire.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || length < 12) continue;
      std::uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
      std::memmove(start - 4, start, 12);
      start -= 4;
      start[12] = static_cast<std::uint8_t>(tpid >> 8);
      start[13] = static_cast<std::uint8_t>(tpid);
      start[14] = static_cast<std::uint8_t>(aux.tp_vlan_tci >> 8);
      start[15] = static_cast<std::uint8_t>(aux.tp_vlan_tci);
      length = std::min(length + 4, limit_);
    }
    return std::optional<std::span<const std::uint8_t>>{std::span<const std::uint8_t>(start, length)};
  }

 private:
  FileDescriptor fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t limit_;
};

std::expected<FileDescriptor, IoError> packet_socket() {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_io_error(errno, "Failed to open AF_PACKET driver: "));
  return FileDescriptor(fd);
}

// What the receiver lets through, whoever sends it: ARP (neighbour resolution reads the same
// receiver), IPv4 carrying ICMP (whatever its header length or fragment offset) and IPv6 whose next
// header is ICMPv6. Everything else, VLAN-tagged frames the kernel left tagged among them, is
// dropped in the kernel before it costs the queue or a read. Offsets are those of the frame as the
// kernel holds it: a tag it took off is not in front of the EtherType.
std::expected<void, IoError> attach_reply_filter(const FileDescriptor& fd) {
  constexpr std::uint32_t kEtherType = 12, kIpv4Protocol = 14 + 9, kIpv6NextHeader = 14 + 6;
  constexpr std::uint32_t kWhole = 0xFFFFFFFF;
  // Jumps count the instructions skipped after the one that jumps.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kEtherType),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_ARP, 6, 0),   // -> pass
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 1, 0),    // -> IPv4
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 2, 5),  // -> IPv6, else drop
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIpv4Protocol),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 2, 3),    // -> pass, else drop
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIpv6NextHeader),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 0, 1),  // -> pass, else drop
      BPF_STMT(BPF_RET | BPF_K, kWhole),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) == 0) return {};
  return std::unexpected(os_io_error(errno, "Failed to set adapter mode: "));
}

std::expected<void, IoError> bind_to(const FileDescriptor& fd, int index, std::uint16_t protocol) {
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(protocol);
  addr.sll_ifindex = index;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno == ENODEV || errno == ENXIO) return std::unexpected(IoError::custom(IoErrorKind::NotFound, "Network interface not found"));
  return std::unexpected(os_io_error(errno, "Failed to set adapter mode: "));
}

std::uint8_t prefix_length(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return static_cast<std::uint8_t>(bits);
}

// An IPv4 address of an alias carries its label ("eth0:1"), which begins with the link's name.
bool names_link(std::string_view entry, std::string_view link) {
  return entry == link || (entry.size() > link.size() && entry.starts_with(link) && entry[link.size()] == ':');
}

class LinuxDatalink final : public Datalink {
 public:
  std::vector<Interface> interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      std::fprintf(stderr, "Failed to get adapter information: %s\n", IoError::from_os(errno).message.c_str());
      return {};
    }
    std::vector<Interface> out;
    std::vector<std::string> links;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // A link's entry: its hardware address, or none at all for links without one (a TUN device).
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family != AF_PACKET) continue;
      Interface i;
      i.name = std::string(kInterfacePrefix) + a->ifa_name;
      if (a->ifa_addr != nullptr) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        i.index = static_cast<std::uint32_t>(ll->sll_ifindex);
        if (ll->sll_hatype == ARPHRD_ETHER && ll->sll_halen == 6) {
          MacAddress mac;
          std::memcpy(mac.data(), ll->sll_addr, 6);
          i.mac = mac;
        }
      } else {
        i.index = ::if_nametoindex(a->ifa_name);
      }
      if (i.index == 0) continue;
      out.push_back(std::move(i));
      links.emplace_back(a->ifa_name);
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
      IpNetwork network;
      if (a->ifa_addr->sa_family == AF_INET) {
        std::memcpy(network.ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      } else {
        network.ip.v6 = true;
        std::memcpy(network.ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      }
      network.prefix = prefix_length(a->ifa_netmask);
      for (std::size_t k = 0; k < links.size(); ++k) {
        if (names_link(a->ifa_name, links[k])) {
          out[k].ips.push_back(network);
          break;
        }
      }
    }
    ::freeifaddrs(list);
    return out;
  }

  std::expected<Channel, IoError> open(const Interface& interface, const ChannelSettings& settings) override {
    int index = static_cast<int>(interface.index);
    auto sender = packet_socket();
    if (!sender) return std::unexpected(std::move(sender.error()));
    if (auto bound = bind_to(*sender, index, 0); !bound) return std::unexpected(std::move(bound.error()));
    auto receiver = packet_socket();
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    int queue = kReceiveQueueBytes;
    // Forced past net.core.rmem_max where the process may (CAP_NET_ADMIN); else capped by it.
    if (::setsockopt(receiver->get(), SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
      ::setsockopt(receiver->get(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    int on = 1;
    if (::setsockopt(receiver->get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0)
      return std::unexpected(os_io_error(errno, "Failed to set adapter mode: "));
    if (auto filtered = attach_reply_filter(*receiver); !filtered) return std::unexpected(std::move(filtered.error()));
    if (auto bound = bind_to(*receiver, index, ETH_P_ALL); !bound) return std::unexpected(std::move(bound.error()));
    Channel channel;
    channel.sender = std::make_unique<PacketSender>(std::move(*sender), index, settings.write_buffer);
    channel.receiver = std::make_unique<PacketReceiver>(std::move(*receiver), settings.read_buffer);
    return channel;
  }
};

}  // namespace

Datalink& system_datalink() {
  static LinuxDatalink datalink;
  return datalink;
}

}  // namespace vantrel::datalink
