/*
 * Resolves a host name on a c-ares channel leased from resolver_channels, pumping the channel in
 * 50 ms waits until on_answer marks the query done or the bounds run out. on_answer turns each
 * IPv4 and IPv6 node into text, in the order c-ares returned them. lookup_host then returns the
 * first address of the wanted family, or else the first address of any family.
 */
#include "pal/src/curl/host_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "pal/src/curl/resolver_channels.hpp"
#include "pal/src/dns/channel_wait.hpp"

namespace pal::curl {
namespace {

// Filled in by on_answer. `done` is the only thing that ends lookup_host's polling loop.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::pair<int, std::string>> addresses;  // family, text
};

// Sets done and status before checking info, so a failed or cancelled query with no info still
// ends the wait. Nodes of other families are skipped. info is freed here once its addresses have
// been copied out as text.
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
    a->addresses.emplace_back(n->ai_family, text);
  }
  ares_freeaddrinfo(info);
}

}  // namespace

std::expected<std::string, LookupError> lookup_host(std::string_view host, bool ipv6, const http::Bounds& bounds) {
  auto lease = resolver_channels().take();
  if (!lease) return std::unexpected(LookupError{LookupError::Kind::Init, std::move(lease.error())});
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
      const bool stopped = bounds.stop && bounds.stop->load();
      return std::unexpected(LookupError{stopped ? LookupError::Kind::Stopped : LookupError::Kind::TimedOut, {}});
    }
    dns::wait_and_process(channel, std::chrono::milliseconds(50));
  }
  // keep is reached only after the query completed; the timeout and stop path returns without it.
  lease->keep();
  if (answer.status != ARES_SUCCESS) {
    return std::unexpected(LookupError{LookupError::Kind::Lookup, ares_strerror(answer.status)});
  }
  const int wanted = ipv6 ? AF_INET6 : AF_INET;
  for (const auto& [family, text] : answer.addresses)
    if (family == wanted) return text;
  if (!answer.addresses.empty()) return answer.addresses.front().second;
  return std::unexpected(LookupError{LookupError::Kind::NoAddresses, {}});
}

}  // namespace pal::curl
