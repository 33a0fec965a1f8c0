/*
 * Runs a packet capture on one interface. start probes that an AF_PACKET socket can be opened,
 * binds a fresh socket to the named interface and hands it to one reader thread. That thread
 * polls, receives frames, stamps them with the wall clock and adds them to the shared CaptureState
 * until the running flag drops, a stop is requested, two idle minutes pass or an error occurs.
 * query reads the buffer under its lock and turns a time span of it into a pcap file. Separate
 * mutexes guard the running flag, the buffer and the reader thread, and the reader closes its
 * socket and clears the flag when it ends.
 */
#include "desktop/vornhelm/src/handlers/common/packet_capture/capture.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "desktop/vornhelm/src/models/os_error.hpp"
#include "runtime/src/utils/log.hpp"

namespace vornhelm::handlers::packet_capture {

namespace {

constexpr std::string_view kCapture = "vornhelm::handlers::common::packet_capture::capture";
constexpr std::string_view kReader = "vornhelm::handlers::common::packet_capture::capture::windows_pcap";
constexpr std::string_view kQuery = "vornhelm::handlers::common::packet_capture::query";
constexpr std::string_view kDriverName = "AF_PACKET";
// A capture that sees no frame for two minutes ends by itself.
constexpr auto kIdleLimit = std::chrono::seconds(120);

using models::os_error_text;
using models::VornhelmError;

std::expected<int, std::string> open_socket() {
  // ETH_P_ALL in network byte order makes the socket receive frames of every protocol.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return std::unexpected(fmt::format("Failed to load packet filter driver {}: {}", kDriverName, os_error_text(errno)));
  return fd;
}

// Newline-separated names of all interfaces, used in the warning when a name is not found; empty
// if the list cannot be read.
std::string interface_names() {
  std::string out;
  if (auto* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) {
      if (!out.empty()) out += '\n';
      out += i->if_name;
    }
    if_freenameindex(list);
  }
  return out;
}

// Splits wall-clock microseconds into seconds and microseconds: 5250000 µs gives {5, 250000}. A
// clock before the epoch gives {0, 0}.
Timestamp now_timestamp() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (micros < 0) return {};
  return {static_cast<std::uint64_t>(micros / 1000000), static_cast<std::uint32_t>(micros % 1000000)};
}

// UTC text of a seconds count, as YYYY-MM-DDThh:mm:ss+00:00 when rfc3339 is set, otherwise with a
// space and no offset.
std::string date_time(std::uint64_t secs, bool rfc3339) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     rfc3339 ? "T" : " ", tm.tm_hour, tm.tm_min, tm.tm_sec, rfc3339 ? "+00:00" : "");
}

}  // namespace

PacketCapture::~PacketCapture() {
  // The flag drops first so the reader leaves its loop within one 200 ms poll; the stop and join
  // happen under reader_mutex_ so no start can swap the thread meanwhile.
  set_running(false);
  std::lock_guard lock(reader_mutex_);
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

void PacketCapture::set_running(bool running) {
  std::lock_guard lock(running_mutex_);
  running_ = running;
}

bool PacketCapture::running() const {
  std::lock_guard lock(running_mutex_);
  return running_;
}

std::size_t PacketCapture::buffered_packets() const {
  std::lock_guard lock(state_mutex_);
  return state_.size();
}

models::VornhelmResult<models::Nothing> PacketCapture::start(const std::string& interface_name) {
  // The probe socket only tests whether one can be opened. If it cannot, start logs a warning and
  // reports success with no capture running.
  auto probe = open_socket();
  if (!probe) {
    tarnwick::log::warn(kCapture, probe.error());
    return models::Nothing{};
  }
  ::close(*probe);
  // A running capture is left as it is, whatever interface it uses, and the request still
  // succeeds.
  if (running()) {
    tarnwick::log::trace(kCapture, fmt::format("Packet capture is already in progress, not starting again. {} packets in buffer.",
                                               buffered_packets()));
    return models::Nothing{};
  }
  tarnwick::log::info(kReader, fmt::format("Trying to run pcap on {}", interface_name));
  auto fd = open_socket();
  if (!fd) return std::unexpected(VornhelmError::unexpected(fd.error()));
  tarnwick::log::trace(kReader, "Loaded driver");
  unsigned index = if_nametoindex(interface_name.c_str());
  // if_nametoindex gives 0 for an unknown name. The socket is closed here because no thread owns
  // it yet.
  if (index == 0) {
    ::close(*fd);
    tarnwick::log::warn(kReader, fmt::format("Failed to find {} in adapters list:\n{}", interface_name, interface_names()));
    return std::unexpected(VornhelmError::operational("Could not find the Network Adapter with name " + interface_name));
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  // Binding to the index limits the socket to that interface's frames.
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string text = os_error_text(errno);
    ::close(*fd);
    return std::unexpected(VornhelmError::unexpected("Error setting adapter mode: " + text));
  }
  tarnwick::log::trace(kReader, fmt::format("Using adapter {} (index {})", interface_name, index));
  std::lock_guard lock(reader_mutex_);
  // A reader of an earlier capture that has not yet noticed its stop is ended first, so that two
  // readers never share the buffer.
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  // Set before the thread starts so that its first check of running() does not end it at once.
  set_running(true);
  // The thread takes over the descriptor and closes it when its loop ends.
  reader_ = std::jthread([this, sock = *fd](std::stop_token stop) { read_loop(stop, sock); });
  return models::Nothing{};
}

void PacketCapture::read_loop(std::stop_token stop, int fd) {
  // One 64 KiB receive buffer is reused for every frame. With MSG_TRUNC, recv returns the frame's
  // full length even when the frame is longer than the buffer.
  std::string frame(65536, '\0');
  auto last_frame = std::chrono::steady_clock::now();
  for (;;) {
    if (!running() || stop.stop_requested()) {
      tarnwick::log::debug(kReader, "Packet capture has been stopped");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 200 ms poll bounds how long a stop request or a cleared flag goes unnoticed.
    int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) {
      tarnwick::log::error(kReader, "Unexpected error when reading packet: " + os_error_text(errno));
      break;
    }
    if (ready <= 0) {
      // Empty polls and interrupted polls both count toward the idle limit, measured from the last
      // frame or from the loop's start.
      if (std::chrono::steady_clock::now() - last_frame > kIdleLimit) {
        tarnwick::log::error(kReader, "PCAP wait event timeout");
        break;
      }
      continue;
    }
    ssize_t n = ::recv(fd, frame.data(), frame.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      tarnwick::log::error(kReader, "Unexpected error when reading packet: " + os_error_text(errno));
      break;
    }
    last_frame = std::chrono::steady_clock::now();
    Timestamp now = now_timestamp();
    // pcap stores seconds in 32 bits, so past that range the reader stops instead of wrapping.
    if (now.sec > UINT32_MAX) {
      tarnwick::log::warn(kReader, fmt::format("System time beyond the capture's range: {}", now.sec));
      break;
    }
    CapturedPacket packet;
    packet.ts_sec = static_cast<std::uint32_t>(now.sec);
    packet.ts_usec = now.usec;
    packet.orig_len = static_cast<std::uint32_t>(n);
    // Only the first kSnapLength bytes are kept: a 9000-byte frame stores 1514 bytes with orig_len
    // 9000.
    packet.data.assign(frame.data(), std::min<std::size_t>(static_cast<std::size_t>(n), kSnapLength));
    // A frame received after the flag dropped is discarded, and the buffer is left as it was.
    if (!running()) {
      tarnwick::log::info(kCapture, "Received a packet but capture has been stopped, preserving buffer");
      break;
    }
    std::lock_guard lock(state_mutex_);
    // add trims by age before appending and by size after, under state_mutex_, the same lock that
    // query takes.
    state_.add(std::move(packet), now);
  }
  ::close(fd);
  // Cleared on every exit, so a capture that ended by itself answers queries with no file and can
  // be started again.
  set_running(false);
}

models::VornhelmResult<std::optional<std::string>> PacketCapture::query(std::uint32_t start, std::uint32_t end) {
  // A stopped capture answers with no file even though its buffer is kept.
  if (!running()) return std::optional<std::string>{};
  std::optional<std::string> pcap;
  {
    std::lock_guard lock(state_mutex_);
    // A running capture with nothing buffered yet is an operational error, unlike a span that
    // matches nothing, which gives no file.
    if (state_.empty())
      return std::unexpected(VornhelmError::operational(
          "Failed to retrieve CaptureState time when querying for PCAP: Operational error: Cannot query time span of empty CaptureState"));
    tarnwick::log::info(kQuery, fmt::format("Querying pcap files from\n{}\nto\n{}\n\nCaptured {} packets spanning from\n{}\nto\n{}",
                                            date_time(start, true), date_time(end, true), state_.size(),
                                            date_time(state_.oldest().ts_sec, false), date_time(state_.newest().ts_sec, false)));
    // The file is written under the lock straight from the buffer: one pass over the frames, no
    // copy of each beside them, so the receiver waits no longer than a copy would make it.
    pcap = state_.write_pcap(start, end);
  }
  if (!pcap) {
    tarnwick::log::warn(kQuery, "No PCAP packets matched query, returning None.");
    return std::optional<std::string>{};
  }
  return pcap;
}

}  // namespace vornhelm::handlers::packet_capture
