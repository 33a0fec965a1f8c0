#include "pal/src/curl/host_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>

#include <mutex>
#include <vector>

namespace pal::curl {
namespace {

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::pair<int, std::string>> addresses;  // family, text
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
    a->addresses.emplace_back(n->ai_family, text);
  }
  ares_freeaddrinfo(info);
}

}  // namespace

std::expected<std::string, LookupError> lookup_host(std::string_view host, bool ipv6, const http::Bounds& bounds) {
  static std::once_flag library;
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel channel = nullptr;
  if (int rc = ares_init(&channel); rc != ARES_SUCCESS) {
    return std::unexpected(LookupError{LookupError::Kind::Init, ares_strerror(rc)});
  }
  Answer answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string name(host);
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, on_answer, &answer);
  while (!answer.done) {
    if (bounds.over()) {
      ares_cancel(channel);  // completes the query with ARES_ECANCELLED
      ares_destroy(channel);
      const bool stopped = bounds.stop && bounds.stop->load();
      return std::unexpected(LookupError{stopped ? LookupError::Kind::Stopped : LookupError::Kind::TimedOut, {}});
    }
    fd_set read_fds, write_fds;
    FD_ZERO(&read_fds);
    FD_ZERO(&write_fds);
    const int nfds = ares_fds(channel, &read_fds, &write_fds);
    timeval slice{0, 50000};
    timeval* wait = ares_timeout(channel, &slice, &slice);
    if (nfds == 0 && answer.done) break;
    ::select(nfds, &read_fds, &write_fds, nullptr, wait);
    ares_process(channel, &read_fds, &write_fds);
  }
  ares_destroy(channel);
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
