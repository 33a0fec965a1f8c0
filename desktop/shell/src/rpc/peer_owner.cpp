#include "desktop/shell/src/rpc/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <net/if.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tarnwick_desktop::rpc {
namespace {

// Whether `words` (an inet_diag address: four 32-bit words, network order) is `address` as a
// socket of `family` reports it: the first word for IPv4, the IPv4-mapped form for IPv6.
bool same_address(const std::uint32_t (&words)[4], std::uint8_t family, in_addr address) {
  if (family == AF_INET) return words[0] == address.s_addr;
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == address.s_addr;
}

Peer judge(const inet_diag_msg& socket, const PeerQuestion& question) {
  // The inode first: a socket nobody holds reports uid 0 and may report any state.
  if (socket.idiag_inode == 0) return {PeerFinding::NoOwner};
  if (socket.idiag_inode == question.own_inode) return {PeerFinding::NotThePeer};
  if (socket.idiag_state == TCP_LISTEN) return {PeerFinding::NotThePeer};
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  const bool asked = (socket.idiag_family == AF_INET || socket.idiag_family == AF_INET6) &&
                     socket.id.idiag_sport == htons(question.peer_port) &&
                     same_address(socket.id.idiag_src, socket.idiag_family, question.peer_address) &&
                     socket.id.idiag_dport == htons(question.port) &&
                     same_address(socket.id.idiag_dst, socket.idiag_family, loopback);
  if (!asked) return {PeerFinding::NotThePeer};
  return {PeerFinding::Owner, socket.idiag_uid};
}

// Reads the answer's one message into `peer`.
sock_diag::MessageHandler answer_reader(const PeerQuestion& question, std::optional<Peer>& peer) {
  return [&question, &peer](const nlmsghdr& message) -> std::expected<sock_diag::Reading, std::string> {
    switch (message.nlmsg_type) {
      case SOCK_DIAG_BY_FAMILY: {
        if (message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return std::unexpected(std::string("a short answer about the peer's socket"));
        }
        inet_diag_msg socket;
        std::memcpy(&socket, NLMSG_DATA(&message), sizeof socket);
        peer = judge(socket, question);
        return sock_diag::Reading::Done;
      }
      case NLMSG_ERROR: {
        const int code = sock_diag::kernel_error(message);
        if (code != ENOENT) return std::unexpected(sock_diag::os_error("the kernel refused the look-up", code));
        peer = Peer{PeerFinding::Gone};
        return sock_diag::Reading::Done;
      }
      case NLMSG_DONE:
        peer = Peer{PeerFinding::Gone};
        return sock_diag::Reading::Done;
      default:
        return sock_diag::Reading::More;
    }
  };
}

struct PeerRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The exact look-up of the question's peer socket (its sequence number is set when it is sent).
PeerRequest peer_request(const PeerQuestion& question) {
  PeerRequest r;
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // One socket, not a dump: the kernel answers with it or with an error.
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.request.sdiag_family = AF_INET;
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = ~0u;
  // Seen from the peer's socket: its local end is the peer's address, its remote end the port.
  r.request.id.idiag_sport = htons(question.peer_port);
  r.request.id.idiag_src[0] = question.peer_address.s_addr;
  r.request.id.idiag_dport = htons(question.port);
  r.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  r.request.id.idiag_if = question.interface;
  // Without a cookie of its own the request must say so, or the kernel answers ESTALE.
  r.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

}  // namespace

std::optional<std::expected<Peer, std::string>> read_peer_answer(std::span<const unsigned char> datagram,
                                                                 const sockaddr_nl& from, socklen_t from_length,
                                                                 std::uint32_t sequence, const PeerQuestion& question) {
  std::optional<Peer> peer;
  auto reading = sock_diag::read_datagram(datagram, from, from_length, sequence, answer_reader(question, peer));
  if (!reading) return std::unexpected(reading.error());
  if (*reading == sock_diag::Reading::More) return std::nullopt;
  return *peer;
}

std::expected<PeerOwners, std::string> PeerOwners::open(std::uint16_t port) {
  PeerOwners owners(port);
  owners.loopback_ = ::if_nametoindex("lo");
  if (auto opened = owners.socket_.open(); !opened) return std::unexpected(opened.error());
  return owners;
}

std::expected<Peer, std::string> PeerOwners::find(int connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Fails once the peer has reset the connection: there is nobody left to serve.
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) {
    return Peer{PeerFinding::Gone};
  }
  struct stat own {};
  if (::fstat(connection, &own) != 0) return std::unexpected(sock_diag::os_error("cannot read the connection", errno));

  PeerQuestion question;
  const auto& peer_address = reinterpret_cast<const sockaddr_in&>(address);
  question.peer_address = peer_address.sin_addr;
  question.peer_port = ntohs(peer_address.sin_port);
  question.port = port_;
  question.own_inode = own.st_ino;
  question.interface = loopback_;
  PeerRequest request = peer_request(question);
  std::optional<Peer> peer;
  auto answered = socket_.ask(std::span(reinterpret_cast<unsigned char*>(&request), sizeof request),
                              answer_reader(question, peer));
  if (!answered) return std::unexpected(answered.error());
  return *peer;
}

}  // namespace tarnwick_desktop::rpc
