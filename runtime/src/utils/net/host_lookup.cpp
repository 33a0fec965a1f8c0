#include "runtime/src/utils/net/host_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "runtime/src/utils/net/hosts_file.hpp"
#include "runtime/src/utils/net/resolver_channels.hpp"
#include "runtime/src/utils/net/channel_wait.hpp"

namespace tarnwick::net {
namespace {

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<HostAddress> addresses;
};

void on_answer(void* arg, int status, int, ares_addrinfo* info) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (!info) return;
  for (auto* n = info->nodes; n; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    a->addresses.push_back(HostAddress{n->ai_family, text});
  }
  ares_freeaddrinfo(info);
}

// The address chosen among the hosts file's for a name when the choice does not depend on the
// resolver's ordering of several addresses (RFC 6724): the one of the wanted family, or the only one.
std::optional<HostAddress> single_listed_address(const std::vector<HostAddress>& listed, int wanted) {
  const auto of_wanted = std::count_if(listed.begin(), listed.end(), [&](const HostAddress& a) { return a.family == wanted; });
  if (of_wanted == 1) {
    return *std::find_if(listed.begin(), listed.end(), [&](const HostAddress& a) { return a.family == wanted; });
  }
  if (of_wanted == 0 && listed.size() == 1) return listed.front();
  return std::nullopt;
}

// Waits on the channel no longer than the look-up may still run, so a limit ends it on time.
std::chrono::milliseconds lookup_slice(const Bounds& bounds) {
  constexpr std::chrono::milliseconds most{50};
  if (!bounds.deadline) return most;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounds.deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds{1}, most);
}

}  // namespace

namespace {

// The look-up itself: `listed_choice` answers from the hosts file's kept parse when it can.
template <class Choose>
auto look_up(std::string_view host, const Bounds& bounds, Choose listed_choice)
    -> std::expected<std::vector<HostAddress>, LookupError> {
  auto lease = resolver_channels().take();
  if (!lease) return std::unexpected(LookupError{LookupError::Kind::Init, std::move(lease.error())});
  // A name the hosts file lists is answered from its kept parse when the hosts file comes first,
  // as c-ares would answer it from the file; every other name goes to c-ares.
  if (lease->files_first()) {
    if (const auto listed = system_hosts_file().find(host)) {
      if (auto chosen = listed_choice(*listed)) {
        lease->keep();
        return std::move(*chosen);
      }
    }
  }
  ares_channel channel = lease->get();
  Answer answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string name(host);
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, on_answer, &answer);
  while (!answer.done) {
    if (bounds.over()) {
      ares_cancel(channel);  // completes the query with ARES_ECANCELLED; the channel is not reused
      return std::unexpected(LookupError{bounds.stopped() ? LookupError::Kind::Stopped : LookupError::Kind::TimedOut, {}});
    }
    wait_and_process(channel, lookup_slice(bounds));
  }
  lease->keep();
  if (answer.status != ARES_SUCCESS) {
    return std::unexpected(LookupError{LookupError::Kind::Lookup, ares_strerror(answer.status)});
  }
  if (answer.addresses.empty()) return std::unexpected(LookupError{LookupError::Kind::NoAddresses, {}});
  return std::move(answer.addresses);
}

}  // namespace

std::expected<std::string, LookupError> lookup_host(std::string_view host, bool ipv6, const Bounds& bounds) {
  const int wanted = ipv6 ? AF_INET6 : AF_INET;
  auto found = look_up(host, bounds, [&](const std::vector<HostAddress>& listed) -> std::optional<std::vector<HostAddress>> {
    auto chosen = single_listed_address(listed, wanted);
    if (!chosen) return std::nullopt;
    return std::vector<HostAddress>{std::move(*chosen)};
  });
  if (!found) return std::unexpected(std::move(found.error()));
  for (const auto& a : *found)
    if (a.family == wanted) return a.text;
  return found->front().text;
}

std::expected<std::vector<HostAddress>, LookupError> lookup_addresses(std::string_view host, const Bounds& bounds) {
  return look_up(host, bounds, [](const std::vector<HostAddress>& listed) { return std::optional(listed); });
}

}  // namespace tarnwick::net
