// Who owns the socket at the other end of a loopback connection: the kernel's answer for real
// clients of each kind, and what is believed of a crafted answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/src/rpc/peer_owner.hpp"
#include "desktop/shell/tests/eventually.hpp"
#include "desktop/shell/tests/loopback_sockets.hpp"

namespace tarnwick_desktop::rpc {
namespace {

using namespace tarnwick_desktop::testing_support;
using tarnwick_desktop::testing::eventually;
constexpr uid_t other_uid = 61234;

struct LiveCase {
  const char* name;
  ClientKind kind;
  // What happens to the client before its connection is accepted.
  enum { Kept, Closed, Reset } before_accept = Kept;
  PeerFinding finding;
  std::optional<uid_t> uid;  // with Owner: this process's own euid when not given
};

TEST(PeerOwners, TellsWhoseEachClientIs) {
  const std::vector<LiveCase> cases = {
      {"plain IPv4", {}, LiveCase::Kept, PeerFinding::Owner, {}},
      {"bound to 127.0.0.2", ClientKind().bound_to("127.0.0.2"), LiveCase::Kept, PeerFinding::Owner, {}},
      {"bound to the device lo", ClientKind().bound_to_device("lo"), LiveCase::Kept, PeerFinding::Owner, {}},
      {"dual-stack, IPv4-mapped", ClientKind().dual(), LiveCase::Kept, PeerFinding::Owner, {}},
      {"another account", ClientKind().as(other_uid), LiveCase::Kept, PeerFinding::Owner, other_uid},
      {"another account, dual-stack", ClientKind().dual().as(other_uid), LiveCase::Kept, PeerFinding::Owner,
       other_uid},
      {"another account bound to 127.0.0.2", ClientKind().bound_to("127.0.0.2").as(other_uid), LiveCase::Kept,
       PeerFinding::Owner, other_uid},
      // Its client's socket lingers in FIN_WAIT2 with no descriptor: no owner, whatever uid it shows.
      {"closed before the accept", {}, LiveCase::Closed, PeerFinding::NoOwner, {}},
      {"reset before the accept", {}, LiveCase::Reset, PeerFinding::Gone, {}},
  };
  std::uint16_t port = 0;
  Fd listening = listener(port);
  auto peers = PeerOwners::open(port);
  ASSERT_TRUE(peers.has_value()) << peers.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind.as_uid && !can_change_fsuid()) continue;
    Fd client = connect_client(port, c.kind);
    if (c.before_accept == LiveCase::Closed) {
      client = Fd();
    } else if (c.before_accept == LiveCase::Reset) {
      reset(client);
    }
    // Once the peer's close has reached the server's side, so that the look-up sees it.
    Fd accepted(::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    if (c.before_accept != LiveCase::Kept) {
      ASSERT_TRUE(eventually([&] {
        char byte;
        const ssize_t got = ::recv(accepted.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got == 0 || (got < 0 && errno != EAGAIN);
      }));
    }
    auto peer = peers->find(accepted.fd);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    EXPECT_EQ(peer->finding, c.finding);
    if (c.finding == PeerFinding::Owner) {
      EXPECT_EQ(peer->uid, c.uid.value_or(::geteuid()));
    }
  }
}

// A crafted datagram as it reaches the netlink socket.
struct Answer {
  std::uint32_t sender = 0;  // nl_pid: the kernel's is 0
  std::uint32_t sequence = 7;
  std::uint16_t type = SOCK_DIAG_BY_FAMILY;
  inet_diag_msg socket{};
  int error = 0;                     // with NLMSG_ERROR
  std::optional<std::uint32_t> length;  // the message length, when not the whole message
};

std::optional<std::expected<Peer, std::string>> read(const Answer& answer, const PeerQuestion& question) {
  // Four-byte aligned, as the kernel's messages are.
  std::vector<std::uint32_t> words(64, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  nlmsghdr header{};
  header.nlmsg_type = answer.type;
  header.nlmsg_seq = answer.sequence;
  std::size_t size = 0;
  if (answer.type == NLMSG_ERROR) {
    nlmsgerr error{};
    error.error = -answer.error;
    std::memcpy(bytes + NLMSG_HDRLEN, &error, sizeof error);
    size = NLMSG_LENGTH(sizeof error);
  } else {
    std::memcpy(bytes + NLMSG_HDRLEN, &answer.socket, sizeof answer.socket);
    size = NLMSG_LENGTH(sizeof answer.socket);
  }
  header.nlmsg_len = answer.length.value_or(static_cast<std::uint32_t>(size));
  std::memcpy(bytes, &header, sizeof header);
  sockaddr_nl from{};
  from.nl_family = AF_NETLINK;
  from.nl_pid = answer.sender;
  return read_peer_answer(std::span<const unsigned char>(bytes, NLMSG_ALIGN(size)), from, sizeof from, 7, question);
}

void set_address(std::uint32_t (&words)[4], const char* text, bool mapped) {
  std::memset(words, 0, sizeof words);
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  if (!mapped) {
    words[0] = address.s_addr;
    return;
  }
  words[2] = htonl(0xffff);
  words[3] = address.s_addr;
}

TEST(PeerAnswers, BelievesOnlyTheKernelsAnswerAboutThePeersOwnSocket) {
  PeerQuestion question;
  ::inet_pton(AF_INET, "127.0.0.1", &question.peer_address);
  question.peer_port = 40000;
  question.port = 5000;
  question.own_inode = 777;

  // The answer for the peer's own IPv4 socket; each case changes it.
  Answer base;
  base.socket.idiag_family = AF_INET;
  base.socket.idiag_state = TCP_ESTABLISHED;
  base.socket.id.idiag_sport = htons(40000);
  base.socket.id.idiag_dport = htons(5000);
  set_address(base.socket.id.idiag_src, "127.0.0.1", false);
  set_address(base.socket.id.idiag_dst, "127.0.0.1", false);
  base.socket.idiag_uid = 1000;
  base.socket.idiag_inode = 888;

  enum Outcome { Ignored, Failed, Found };
  struct Case {
    const char* name;
    std::function<void(Answer&)> change;
    Outcome outcome;
    PeerFinding finding = PeerFinding::Owner;
  };
  const auto mapped = [](Answer& a) {
    a.socket.idiag_family = AF_INET6;
    set_address(a.socket.id.idiag_src, "127.0.0.1", true);
    set_address(a.socket.id.idiag_dst, "127.0.0.1", true);
  };
  // An NLMSG_ERROR carrying `code`, with that sequence number, from that sender.
  const auto kernel_error = [](int code, std::uint32_t sequence = 7, std::uint32_t sender = 0) {
    return [=](Answer& a) {
      a.type = NLMSG_ERROR;
      a.error = code;
      a.sequence = sequence;
      a.sender = sender;
    };
  };
  const std::vector<Case> cases = {
      {"the peer's IPv4 socket", [](Answer&) {}, Found},
      {"a dual-stack socket, IPv4-mapped", mapped, Found},
      {"an IPv6 socket whose addresses are not the mapped ones",
       [](Answer& a) {
         a.socket.idiag_family = AF_INET6;
         set_address(a.socket.id.idiag_src, "127.0.0.1", false);
         set_address(a.socket.id.idiag_dst, "127.0.0.1", false);
       },
       Found, PeerFinding::NotThePeer},
      {"a TIME_WAIT entry",
       [](Answer& a) {
         a.socket.idiag_state = TCP_TIME_WAIT;
         a.socket.idiag_inode = 0;
         a.socket.idiag_uid = 0;
       },
       Found, PeerFinding::NoOwner},
      {"an orphan in FIN_WAIT2",
       [](Answer& a) {
         a.socket.idiag_state = TCP_FIN_WAIT2;
         a.socket.idiag_inode = 0;
         a.socket.idiag_uid = 0;
       },
       Found, PeerFinding::NoOwner},
      {"a listener on the peer's address and port",
       [](Answer& a) {
         a.socket.idiag_state = TCP_LISTEN;
         a.socket.id.idiag_dport = 0;
         std::memset(a.socket.id.idiag_dst, 0, sizeof a.socket.id.idiag_dst);
       },
       Found, PeerFinding::NotThePeer},
      {"a listener even with the four-tuple asked", [](Answer& a) { a.socket.idiag_state = TCP_LISTEN; }, Found,
       PeerFinding::NotThePeer},
      {"the accepted socket itself (a swapped four-tuple)",
       [](Answer& a) {
         a.socket.idiag_inode = 777;
         std::swap(a.socket.id.idiag_sport, a.socket.id.idiag_dport);
       },
       Found, PeerFinding::NotThePeer},
      {"the accepted socket's inode with the tuple asked", [](Answer& a) { a.socket.idiag_inode = 777; }, Found,
       PeerFinding::NotThePeer},
      {"another source port", [](Answer& a) { a.socket.id.idiag_sport = htons(40001); }, Found,
       PeerFinding::NotThePeer},
      {"another source address", [](Answer& a) { set_address(a.socket.id.idiag_src, "127.0.0.2", false); }, Found,
       PeerFinding::NotThePeer},
      {"another destination port", [](Answer& a) { a.socket.id.idiag_dport = htons(5001); }, Found,
       PeerFinding::NotThePeer},
      {"another destination address", [](Answer& a) { set_address(a.socket.id.idiag_dst, "127.0.0.2", false); },
       Found, PeerFinding::NotThePeer},
      {"another destination, IPv4-mapped",
       [&](Answer& a) {
         mapped(a);
         set_address(a.socket.id.idiag_dst, "127.0.0.2", true);
       },
       Found, PeerFinding::NotThePeer},
      {"no such socket (ENOENT)", kernel_error(ENOENT), Found, PeerFinding::Gone},
      {"a stale cookie (ESTALE)", kernel_error(ESTALE), Failed},
      {"a message too short for a socket", [](Answer& a) { a.length = NLMSG_LENGTH(8); }, Failed},
      {"another request's sequence number", [](Answer& a) { a.sequence = 8; }, Ignored},
      {"another request's error", kernel_error(ENOENT, 6), Ignored},
      {"not from the kernel", [](Answer& a) { a.sender = 4242; }, Ignored},
      {"another process's error", kernel_error(ESTALE, 7, 4242), Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = base;
    c.change(answer);
    auto read_back = read(answer, question);
    switch (c.outcome) {
      case Ignored:
        EXPECT_FALSE(read_back.has_value());
        break;
      case Failed:
        ASSERT_TRUE(read_back.has_value());
        EXPECT_FALSE(read_back->has_value());
        break;
      case Found:
        ASSERT_TRUE(read_back.has_value());
        ASSERT_TRUE(read_back->has_value()) << read_back->error();
        EXPECT_EQ((*read_back)->finding, c.finding);
        if (c.finding == PeerFinding::Owner) {
          EXPECT_EQ((*read_back)->uid, 1000u);
        }
        break;
    }
  }
}

}  // namespace
}  // namespace tarnwick_desktop::rpc
