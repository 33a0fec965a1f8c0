/*
 * Implements the WLAN calls on Linux over generic netlink to nl80211. Each netlink request is made
 * with Impl's mutex held. The nl80211 family id is looked up once, then dump requests for scan
 * results and stations go through transact, which gathers every datagram of the answer that
 * carries the request's sequence number. The first register_notification starts one event thread.
 * That thread listens on its own socket to the scan and MLME multicast groups and also hands out
 * notifications queued by calls, woken through an eventfd. Scans go to NetworkManager, and a
 * failed request queues a scan-failure notification.
 */
#include "pal/src/windows_wrappers/windows_api/linux/nl80211_wlan_api.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

#include "pal/src/models/wlan_band.hpp"
#include "pal/src/windows_wrappers/windows_api/linux/networkmanager_scan.hpp"
#include "pal/src/windows_wrappers/windows_api/linux/nl80211_messages.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::windows_wrappers {
namespace {

constexpr std::string_view kNl80211Target = "pal::windows_wrappers::windows_api::linux::nl80211";

// Owns one generic netlink socket. fd() is -1 when creating or binding it failed, so callers test
// it before use.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
    if (fd_ >= 0) {
      // Replies do not wait for ever: a silent kernel is a failed call.
      timeval tv{5, 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // A zero nl_pid lets the kernel choose this socket's port id.
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      // A failed bind closes the socket, leaving fd() at -1 so the object counts as unusable.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) close();
    }
  }
  ~Socket() { close(); }
  // Copying is deleted so the descriptor is closed exactly once.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Closing is idempotent: the descriptor becomes -1 after the first close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The datagrams of one request's answer, up to its end (DONE, an error or a single reply).
std::expected<std::vector<std::vector<std::uint8_t>>, int> transact(const Socket& socket, const std::vector<std::uint8_t>& request,
                                                                    std::uint32_t seq) {
  // A zeroed netlink address with pid 0 names the kernel as the destination.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(errno);
  }
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (;;) {
    // Each receive gets a fresh 64 KiB buffer because every datagram is kept whole in the result.
    std::vector<std::uint8_t> buffer(1 << 16);
    // Blocks until data arrives or the 5 second receive timeout expires. The timeout comes back as
    // an errno, which from_errno turns into kErrorInvalidState.
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::unexpected(errno);
    buffer.resize(static_cast<std::size_t>(n));
    bool end = false;
    for (const auto& m : nl80211::split_messages(buffer)) {
      // Messages with another sequence number are not inspected, but their datagram is still kept
      // and returned.
      if (m.seq != seq) continue;
      if (m.type == NLMSG_ERROR) {
        // Netlink reports a negative errno, so it is negated here. For example, -19 (ENODEV)
        // becomes kErrorNotFound through from_errno.
        if (m.error != 0) return std::unexpected(-m.error);
        // An error message with code 0 is the kernel's acknowledgement, which ends the exchange.
        end = true;
      } else if (m.done || (m.flags & NLM_F_MULTI) == 0) {
        end = true;
      }
    }
    // The datagram holding the end is kept too, so callers parse every message, including the last
    // one.
    datagrams.push_back(std::move(buffer));
    if (end) return datagrams;
  }
}

// Maps an errno onto a Win32Error. Any value not listed, receive timeouts included, becomes
// kErrorInvalidState.
Win32Error from_errno(int e) {
  switch (e) {
    case ENODEV:
    case EOPNOTSUPP:
    case EINVAL: return kErrorNotFound;
    case EPERM:
    case EACCES: return kErrorAccessDenied;
    case EBUSY: return kErrorBusy;
    default: return kErrorInvalidState;
  }
}

}  // namespace

struct Nl80211WlanApi::Impl {
  std::mutex mutex;  // the request socket and the state below
  Socket requests;
  // Incremented for each request so that replies can be matched to it in transact.
  std::uint32_t seq = 1;
  // Set by the first successful resolve_locked. dump_locked dereferences it, so callers must
  // resolve first, as usable_locked does.
  std::optional<nl80211::FamilyInfo> family;
  // Starts at 1, so handle 0 is never issued and usable_locked can reject it.
  WlanHandle next_handle = 1;
  // An open handle maps to a null callback until register_notification stores one.
  std::map<WlanHandle, WlanNotificationCallback> handles;
  std::vector<WlanNotificationData> pending;  // delivered by the event thread
  // Created by the first registration. While it is -1, queue_locked leaves records in pending
  // without waking anything.
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread events;

  // Setting stopping and then writing to the eventfd breaks the event thread out of its infinite
  // poll, so the join can finish.
  ~Impl() {
    stopping = true;
    if (events.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(wake_fd, &one, sizeof one);
      events.join();
    }
    // Closed only after the join, so the thread never polls a closed descriptor.
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The family of nl80211 and its multicast groups, asked of the controller once.
  bool resolve_locked() {
    // Only success is cached. After a failure, the next call asks the controller again.
    if (family) return true;
    if (requests.fd() < 0) return false;
    const std::uint32_t s = seq++;
    // GENL_ID_CTRL is the generic netlink controller, which is asked for the family by its name.
    nl80211::Request request(GENL_ID_CTRL, NLM_F_REQUEST, s, CTRL_CMD_GETFAMILY);
    request.text(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    auto answer = transact(requests, request.finish(), s);
    if (!answer) return false;
    for (const auto& d : *answer) {
      for (const auto& m : nl80211::split_messages(d)) {
        // If more than one message parses as a family, the last one wins.
        if (auto f = nl80211::parse_family(m)) family = f;
      }
    }
    return family.has_value();
  }

  // Needs the mutex held and family set. NLM_F_DUMP asks for every object of the command on the
  // given interface.
  std::expected<std::vector<std::vector<std::uint8_t>>, int> dump_locked(std::uint8_t cmd, std::uint32_t ifindex) {
    const std::uint32_t s = seq++;
    nl80211::Request request(family->id, NLM_F_REQUEST | NLM_F_DUMP, s, cmd);
    request.u32(NL80211_ATTR_IFINDEX, ifindex);
    return transact(requests, request.finish(), s);
  }

  std::expected<std::vector<nl80211::ScanBss>, Win32Error> scan_results_locked(std::uint32_t ifindex) {
    auto answer = dump_locked(NL80211_CMD_GET_SCAN, ifindex);
    if (!answer) return std::unexpected(from_errno(answer.error()));
    std::vector<nl80211::ScanBss> out;
    for (const auto& d : *answer) {
      for (const auto& m : nl80211::split_messages(d)) {
        // Messages that do not parse as a scan result are skipped.
        if (auto bss = nl80211::parse_scan_result(m)) out.push_back(std::move(*bss));
      }
    }
    return out;
  }

  // Returns the first station whose MAC equals bssid. Any failure gives nullopt rather than an
  // error, so a connection can still be reported without station data.
  std::optional<nl80211::StationInfo> station_locked(std::uint32_t ifindex, const MacAddress& bssid) {
    auto answer = dump_locked(NL80211_CMD_GET_STATION, ifindex);
    if (!answer) return std::nullopt;
    for (const auto& d : *answer) {
      for (const auto& m : nl80211::split_messages(d)) {
        if (auto station = nl80211::parse_station(m); station && station->mac == bssid) return station;
      }
    }
    return std::nullopt;
  }

  // A handle is usable when it is non-zero, still open, and the nl80211 family can be resolved.
  bool usable_locked(WlanHandle handle) { return handle != 0 && handles.contains(handle) && resolve_locked(); }

  void queue_locked(WlanNotificationData record) {
    pending.push_back(std::move(record));
    const std::uint64_t one = 1;
    // Each write adds one to the eventfd counter, which wakes the event thread's poll.
    if (wake_fd >= 0) (void)::write(wake_fd, &one, sizeof one);
  }

  // Callbacks are copied under the lock and run without it, so a callback can call back into this
  // API without deadlocking on the non-recursive mutex.
  void deliver(const std::vector<WlanNotificationData>& records) {
    std::vector<WlanNotificationCallback> callbacks;
    {
      std::lock_guard lock(mutex);
      for (const auto& [handle, callback] : handles) {
        if (callback) callbacks.push_back(callback);
      }
    }
    for (const auto& record : records) {
      // Every record goes to every registered callback. The source mask given at registration is
      // not consulted.
      for (const auto& callback : callbacks) callback(record);
    }
  }

  // Kernel events of the scan and MLME groups, and the notifications queued by calls.
  void run_events() {
    // A separate socket keeps multicast events from mixing with the request socket's replies.
    Socket socket;
    std::vector<std::uint32_t> groups;
    {
      std::lock_guard lock(mutex);
      if (family) {
        // Group ids are copied under the lock. Any group not found in the family is skipped.
        for (const char* name : {NL80211_MULTICAST_GROUP_SCAN, NL80211_MULTICAST_GROUP_MLME}) {
          if (auto it = family->groups.find(name); it != family->groups.end()) groups.push_back(it->second);
        }
      }
    }
    for (std::uint32_t g : groups) {
      if (socket.fd() >= 0 && ::setsockopt(socket.fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) < 0) {
        // A group that cannot be joined is only logged, and the thread carries on without it.
        tarnwick::log::warn(kNl80211Target, "Could not join an nl80211 event group", {{"group", std::to_string(g)}});
      }
    }
    std::vector<std::uint8_t> buffer(1 << 16);
    while (!stopping) {
      // The wake descriptor comes first. When the event socket failed, only that one is polled.
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {socket.fd(), POLLIN, 0}};
      // A timeout of -1 waits with no limit. Interrupted polls are retried, and any other poll
      // error ends the thread.
      if (::poll(fds, socket.fd() >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)::read(wake_fd, &count, sizeof count);
        std::vector<WlanNotificationData> queued;
        {
          std::lock_guard lock(mutex);
          queued.swap(pending);
        }
        if (!stopping) deliver(queued);
      }
      if (socket.fd() >= 0 && (fds[1].revents & POLLIN)) {
        // MSG_DONTWAIT is used because poll already reported data. An empty or failed read is
        // skipped.
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        for (const auto& m : nl80211::split_messages(std::span(buffer).first(static_cast<std::size_t>(n)))) {
          const auto attrs = nl80211::parse_attributes(m.attributes);
          std::uint32_t ifindex = 0;
          // The interface index is four native-endian bytes. When it is absent or short, 0 stays,
          // if_indextoname fails, and the name is empty.
          if (auto it = attrs.find(NL80211_ATTR_IFINDEX); it != attrs.end() && it->second.size() >= 4) {
            std::memcpy(&ifindex, it->second.data(), 4);
          }
          std::array<char, IF_NAMESIZE> name{};
          const std::string interface_name = ::if_indextoname(ifindex, name.data()) != nullptr ? name.data() : "";
          deliver(nl80211::notifications_for_event(m, interface_name));
        }
      }
    }
  }
};

// The settings are not used.
Nl80211WlanApi::Nl80211WlanApi(const PlatformSettings&) : impl_(std::make_unique<Impl>()) {}
Nl80211WlanApi::~Nl80211WlanApi() = default;

Win32Error Nl80211WlanApi::open_handle(std::uint32_t, WlanHandle& handle) {
  std::lock_guard lock(impl_->mutex);
  // Zero is written first, so a failed open leaves the caller with the handle value that is never
  // issued.
  handle = 0;
  // No nl80211 in the kernel: no wireless service to talk to.
  if (!impl_->resolve_locked()) return kErrorServiceNotActive;
  handle = impl_->next_handle++;
  // The handle becomes valid here, with no callback until register_notification stores one.
  impl_->handles[handle] = nullptr;
  return kErrorSuccess;
}

Win32Error Nl80211WlanApi::close_handle(WlanHandle handle) {
  std::lock_guard lock(impl_->mutex);
  // An unknown handle gives kErrorInvalidHandle. The event thread keeps running after the last
  // handle closes.
  return impl_->handles.erase(handle) > 0 ? kErrorSuccess : kErrorInvalidHandle;
}

// The source mask and the duplicate flag are ignored. Registering again replaces the handle's
// callback.
Win32Error Nl80211WlanApi::register_notification(WlanHandle handle, std::uint32_t, bool, WlanNotificationCallback callback) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->usable_locked(handle)) return kErrorInvalidHandle;
  impl_->handles[handle] = std::move(callback);
  // Only the first registration creates the eventfd and starts the thread. Later ones reuse them.
  if (!impl_->events.joinable()) {
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The callback is already stored when the eventfd cannot be created.
    if (impl_->wake_fd < 0) return kErrorNotEnoughMemory;
    // The thread holds a raw Impl pointer. This works because Impl's destructor joins the thread
    // before any members are destroyed.
    impl_->events = std::thread([impl = impl_.get()] { impl->run_events(); });
  }
  return kErrorSuccess;
}

Win32Error Nl80211WlanApi::scan(WlanHandle handle, const WlanInterfaceId& interface_id, const std::optional<Dot11Ssid>& ssid,
                                std::span<const std::uint8_t>) {
  {
    std::lock_guard lock(impl_->mutex);
    // The lock is dropped before the NetworkManager request, so that call runs without holding the
    // mutex.
    if (!impl_->usable_locked(handle)) return kErrorInvalidHandle;
  }
  const ScanRequestOutcome outcome = request_networkmanager_scan(interface_id.name, ssid);
  if (outcome.code != kErrorSuccess) {
    // The scan's end is awaited as a notification: say at once that none will come.
    std::lock_guard lock(impl_->mutex);
    // The queued record reaches callbacks through the event thread rather than from inside this
    // call.
    impl_->queue_locked(nl80211::scan_failure(interface_id, outcome.reason_code));
  }
  return outcome.code;
}

WlanBuffer Nl80211WlanApi::get_network_bss_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                                const std::optional<Dot11Ssid>& ssid, std::uint32_t, bool security_enabled) {
  std::lock_guard lock(impl_->mutex);
  // The bss type is ignored. Filtering happens only when an SSID is given.
  if (!impl_->usable_locked(handle)) return {kErrorInvalidHandle, std::nullopt};
  auto results = impl_->scan_results_locked(interface_id.index);
  if (!results) return {results.error(), std::nullopt};
  std::vector<BssListItem> items;
  for (const auto& bss : *results) {
    BssListItem item{nl80211::bss_entry_from(bss), bss.information_elements};
    if (ssid) {
      const bool same = item.entry.dot11_ssid.length == ssid->length && item.entry.dot11_ssid.bytes == ssid->bytes;
      // An auth algorithm of 1 counts as open, and every other value as secured. An entry is kept
      // only when both the SSID and the security flag match.
      const bool secured = nl80211::auth_algorithm_from_ies(bss.information_elements, bss.capability) != 1;
      if (!same || secured != security_enabled) continue;
    }
    items.push_back(std::move(item));
  }
  return {kErrorSuccess, encode_bss_list(items)};
}

WlanBuffer Nl80211WlanApi::get_available_network_list(WlanHandle handle, const WlanInterfaceId& interface_id, std::uint32_t) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->usable_locked(handle)) return {kErrorInvalidHandle, std::nullopt};
  auto results = impl_->scan_results_locked(interface_id.index);
  if (!results) return {results.error(), std::nullopt};
  return {kErrorSuccess, encode_available_network_list(nl80211::networks_from(*results))};
}

WlanBuffer Nl80211WlanApi::query_interface(WlanHandle handle, const WlanInterfaceId& interface_id, std::uint32_t opcode) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->usable_locked(handle)) return {kErrorInvalidHandle, std::nullopt};
  // Only the current-connection and channel opcodes are answered. Any other opcode gives
  // kErrorNotSupported.
  if (opcode != kWlanIntfOpcodeCurrentConnection && opcode != kWlanIntfOpcodeChannelNumber) {
    return {kErrorNotSupported, std::nullopt};
  }
  auto results = impl_->scan_results_locked(interface_id.index);
  if (!results) return {results.error(), std::nullopt};
  // The associated BSS is found in the scan results. With none, the interface is treated as not
  // connected.
  const auto associated = std::find_if(results->begin(), results->end(), [](const auto& b) { return b.associated; });
  if (associated == results->end()) return {kErrorInvalidState, std::nullopt};
  if (opcode == kWlanIntfOpcodeCurrentConnection) {
    const auto station = impl_->station_locked(interface_id.index, associated->bssid);
    return {kErrorSuccess, nl80211::connection_from(*associated, station).to_bytes()};
  }
  // The frequency is converted from MHz to Hz, for example 2412 MHz becomes 2412000000 Hz.
  auto channel = wlan_channel_from_center_frequency(std::uint64_t{associated->frequency_mhz} * 1000000);
  // A frequency that maps to no channel still reports success, with no payload.
  if (!channel) return {kErrorSuccess, std::nullopt};
  const std::uint32_t c = *channel;
  // The channel is written as four little-endian bytes, for example channel 6 becomes {6, 0, 0,
  // 0}.
  return {kErrorSuccess, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                                                   static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)}};
}

Win32Error Nl80211WlanApi::reason_code_to_string(std::uint32_t reason_code, std::span<char16_t> buffer) {
  const std::u16string text = nl80211::reason_text(reason_code);
  if (text.empty() || buffer.empty()) return kErrorInvalidParameter;
  // One slot is kept for the terminator. For example, a 10-character text in a 4-slot buffer
  // copies 3 characters and then a NUL.
  const std::size_t n = std::min(text.size(), buffer.size() - 1);
  std::copy_n(text.begin(), n, buffer.begin());
  buffer[n] = u'\0';
  return kErrorSuccess;
}

}  // namespace pal::windows_wrappers
