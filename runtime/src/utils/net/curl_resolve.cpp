/*
 * Resolves the transfer's first host with the program's own bounded look-up, pins its addresses
 * into the handle through CURLOPT_RESOLVE, then runs the transfer with its deadlines turned into
 * libcurl time-outs. The URL is split with libcurl's own URL parser. A look-up that times out or
 * is stopped ends the call before the transfer, with libcurl's matching code and text; one that
 * finds nothing only drops any earlier pin, so libcurl resolves the name itself.
 */
#include "runtime/src/utils/net/curl_resolve.hpp"

#include "runtime/src/utils/ascii.hpp"
#include "runtime/src/utils/net/host_lookup.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnwick::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};

struct Origin {
  std::string scheme, host;
  unsigned port = 0;
};

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    // The part is copied into a string and then freed with curl_free.
    std::unique_ptr<char, PartDeleter> owned(text);
    return std::string(text);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  // The scheme is lowered because the proxy variable names are built from it.
  return Origin{utils::lower_ascii(*scheme), *host, static_cast<unsigned>(std::strtoul(port->c_str(), nullptr, 10))};
}

bool is_address_literal(std::string_view host) {
  std::string bare(host);
  // Brackets are stripped so "[::1]" parses as IPv6.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char bytes[16];
  return inet_pton(AF_INET, bare.c_str(), bytes) == 1 || inet_pton(AF_INET6, bare.c_str(), bytes) == 1;
}

bool set_in_environment(const std::string& name) {
  // An empty variable counts as unset.
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0';
}

long millis_until(Clock::time_point when) {
  // Rounded up, so 0.2 ms left gives 1 ms; a deadline already past gives 1 ms as well.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return std::max<long>(left, 1);  // 0 would mean "no limit" to libcurl
}

void set_error(char* error_buffer, const std::string& text) {
  if (error_buffer == nullptr) return;
  // Cut to fit CURL_ERROR_SIZE together with its terminating zero.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(CURL_ERROR_SIZE - 1));
  std::memcpy(error_buffer, text.data(), n);
  error_buffer[n] = '\0';
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> pin_entry(std::string_view host, unsigned port, const std::vector<std::string>& addresses) {
  if (is_address_literal(host) || addresses.empty()) return std::nullopt;
  std::string entry = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    // A colon marks an IPv6 text, which the entry needs in brackets.
    const bool six = addresses[i].find(':') != std::string::npos;
    entry += six ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

bool environment_names_proxy(std::string_view scheme) {
  // Scheme "HTTPS" checks "https_proxy", then "HTTPS_PROXY", then the all_proxy pair.
  const std::string lower = utils::lower_ascii(scheme) + "_proxy";
  if (set_in_environment(lower)) return true;
  if (lower != "http_proxy") {
    std::string upper = lower;
    // ASCII upper case by subtracting 32 from each lower-case letter.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (set_in_environment(upper)) return true;
  }
  return set_in_environment("all_proxy") || set_in_environment("ALL_PROXY");
}

CURLcode perform_within(CURL* easy, std::string_view url, const TransferLimits& limits, char* error_buffer) {
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The look-up is bounded by the sooner of the two limits: connect in 2 s and total in 10 s give
  // 2 s.
  std::optional<Clock::time_point> first_due = limits.total;
  if (limits.connect && (!first_due || *limits.connect < *first_due)) first_due = limits.connect;

  std::unique_ptr<curl_slist, SlistDeleter> pins;
  const auto started = Clock::now();
  const auto origin = origin_of(url);
  // Without a limit, a parsed URL, a host name, or with a proxy in the environment, no look-up is
  // made and the null pin list leaves resolving to libcurl.
  if (first_due && origin && !is_address_literal(origin->host) && !environment_names_proxy(origin->scheme)) {
    auto found = lookup_addresses(origin->host, Bounds{first_due, limits.stop});
    if (found) {
      std::vector<std::string> texts;
      for (const auto& a : *found) texts.push_back(a.text);
      if (auto entry = pin_entry(origin->host, origin->port, texts))
        pins.reset(curl_slist_append(nullptr, entry->c_str()));
    } else if (found.error().kind == LookupError::Kind::TimedOut || found.error().kind == LookupError::Kind::Stopped) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      set_error(error_buffer, found.error().kind == LookupError::Kind::Stopped
                                  ? std::string("Callback aborted")
                                  : fmt::format("Resolving timed out after {} milliseconds", spent));
      // The transfer is not started, so no connection is attempted past the deadline.
      return found.error().kind == LookupError::Kind::Stopped ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT;
    } else {
      // Our look-up found nothing: libcurl's resolver may still know the name from another name service.
      // An earlier pin of this host in a shared DNS cache must not answer for it.
      const std::string drop = fmt::format("-{}:{}", origin->host, origin->port);
      pins.reset(curl_slist_append(nullptr, drop.c_str()));
    }
  }
  // A null list here clears any entries from an earlier call on the same handle.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, pins.get());
  // Deadlines become remaining milliseconds only now, so the time the look-up took counts against
  // them.
  if (limits.total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis_until(*limits.total));
  if (limits.connect) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis_until(*limits.connect));
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);  // the list goes with this call
  return rc;
}

}  // namespace tarnwick::net
