/*
 * Runs one timed HTTP exchange per hop and follows redirects. Probe::run loops over run_hop, which
 * resolves the host (unless it is an address literal), connects TCP and, for https through a
 * proxy, opens a CONNECT tunnel before handing the socket to transfer. transfer drives libcurl on
 * that socket through open_socket, on_header, on_body and on_progress, all sharing one Hop. The
 * request head is built in prepare_request, because HTTP/2 versus HTTP/1.1 is known only after
 * ALPN. Phase times add up in Totals across hops, and the last hop's status, body and transcript
 * fill the CurlResponse.
 */
#include "pal/src/curl/layered_impl.hpp"
#include "pal/src/curl/log_target.hpp"

#include "pal/src/curl/client_settings.hpp"
#include "pal/src/curl/command_line.hpp"
#include "pal/src/curl/proxy_tunnel.hpp"
#include "pal/src/http/credentials.hpp"
#include "pal/src/http/curl_easy.hpp"
#include "pal/src/http/http_request.hpp"
#include "pal/src/http/socket_wait.hpp"
#include "pal/src/url/url.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/net/curl_resolve.hpp"
#include "runtime/src/utils/net/host_lookup.hpp"
#include "runtime/src/utils/net/socket_address.hpp"
#include "runtime/src/utils/text_encoding.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pal::curl {
namespace {

using http::Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double curl_seconds(CURL* c, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(c, info, &us);
  return static_cast<double>(us) / 1e6;
}

// The state of one libcurl transfer on a socket the probe already connected.
struct Hop {
  // The socket the probe already connected; open_socket hands it to libcurl.
  int fd = -1;
  // Set once libcurl owns fd, after which transfer must not close it. A second request for a
  // socket gets CURL_SOCKET_BAD, so libcurl cannot open another connection.
  bool fd_taken = false;
  bool is_https = false;
  bool verbose = false;
  // Whether the request asked to follow redirects; on_header passes it, together with followed, to
  // is_followed_redirect.
  bool location = false;
  // Whether the script's credential headers go on this hop: only to the request's own origin.
  bool credentials = true;
  // How many redirects were already followed before this hop.
  int followed = 0;
  bool capture = false;
  // Points at the Probe's transcript, so lines from every hop land in one list in order.
  std::vector<std::string>* transcript = nullptr;
  // Points at Probe::limits_, which outlives every hop.
  const ProbeLimits* limits = nullptr;
  // request building, done once the ALPN outcome is known
  std::string method, host, path_and_query, user_agent;
  std::uint16_t port = 0;
  std::string pinned_ip;
  http::HeaderList script_headers;
  http::RequestBuildOptions options;
  // Set by prepare_request when building the head fails; transfer returns it in place of libcurl's
  // abort error.
  std::string build_error;
  // Kept in the hop because CURLOPT_HTTPHEADER holds the pointer for the whole curl_easy_perform.
  http::Slist header_list;
  std::string target;
  // Decided from ALPN in prepare_request; stays false for plain http.
  bool http2 = false;
  // Set when prepare_request runs on an https hop, which happens only after the handshake.
  // transfer uses it to tell a TLS failure from a later one.
  bool tls_done = false;
  // response
  http::ResponseHead head;
  bool redirect = false;   // the head ended the hop as a followed redirect
  bool limit_hit = false;  // the deadline or the stop flag ended it
  http::KeptBody body;
};

// Gives libcurl the probe's socket instead of letting it create one.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr*) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->fd_taken) return CURL_SOCKET_BAD;
  hop->fd_taken = true;
  return hop->fd;
}
// Tells libcurl the socket is already connected, so it does not connect on its own.
int socket_options(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

std::string version_text(bool http2) { return http2 ? "HTTP/2" : "HTTP/1.1"; }

// Called for each header line. Lines go to head until feed returns true; only then are the status
// and headers acted on. Returning size * n keeps the transfer going. Returning 0 makes libcurl
// fail with CURLE_WRITE_ERROR, which transfer accepts as success when redirect is set.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (!hop->head.feed(std::string_view(data, size * n))) return size * n;
  // 1xx interim answers are forgotten with the next status line.
  if (hop->head.status >= 100 && hop->head.status < 200) return size * n;
  tarnwick::log::trace(log_target, "Response headers received", {{"status", std::to_string(hop->head.status)}});
  if (hop->verbose) {
    const auto reason = http::reason_phrase(hop->head.status);
    hop->transcript->push_back(fmt::format("< {} {} {}", version_text(hop->http2), hop->head.status,
                                           reason.empty() ? std::string_view("<unknown status code>") : reason));
    for (const auto& [name, value] : hop->head.headers) {
      // Values that are not visible ASCII show as "<binary>"; shown_value decides how the others
      // appear.
      const auto shown = http::is_visible_ascii(value) ? http::shown_value(name, value) : std::string("<binary>");
      hop->transcript->push_back("< " + http::lower_ascii(name) + ": " + shown);
    }
    hop->transcript->push_back("<");
  }
  if (is_followed_redirect(hop->head.status, hop->location, hop->followed)) {
    hop->redirect = true;
    return 0;  // the hop ends here: the redirect's body is never read
  }
  return size * n;
}

// Always accepts the whole chunk, so libcurl never aborts on a body write; capture is forwarded to
// KeptBody.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->body.append(data, size * n, hop->capture, log_target);
  return size * n;
}

// libcurl calls this periodically during the transfer. A nonzero return aborts it, and limit_hit
// lets transfer report a timeout or a cancel instead of a generic failure.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  const http::Bounds bounds{hop->limits->deadline, hop->limits->stop};
  if (bounds.over()) {
    hop->limit_hit = true;
    return 1;
  }
  return 0;
}

// Seconds summed over every hop of a redirected request. dns, connect, secure and starttransfer
// add up across hops; body is assigned only by the final hop.
struct Totals {
  double dns = 0, connect = 0, secure = 0, starttransfer = 0, body = 0;
};

class Probe {
 public:
  Probe(const tarnwick::CurlRequest& request, const http::EnvironmentLookup& env, const ProbeLimits& limits)
      : request_(request), env_(env), limits_(limits), bounds_{limits.deadline, limits.stop} {}

  // The command line is set first. verify_ is decided once from the insecure flag. origin_ is
  // parsed from the normalized starting URL and is what later hops compare against to decide
  // whether credential headers travel.
  std::expected<tarnwick::CurlResponse, std::string> run() {
    const auto start = Clock::now();
    tarnwick::CurlResponse reply;
    reply.set_command(to_curl_command_line(request_));
    verify_ = !insecure_requested(request_.insecure());
    std::string current = normalize_request_url(request_.url());
    auto origin = parse_request_url(current);
    if (!origin) return std::unexpected(origin.error());
    origin_ = *origin;
    int followed = 0;
    for (;;) {
      auto outcome = run_hop(current, followed);
      if (!outcome) return std::unexpected(outcome.error());
      const auto& hop = *outcome;
      // Only a hop that is not a followed redirect ends the loop. Its status and body are
      // reported, while the timings cover all hops.
      if (!hop->redirect) {
        reply.set_return_code(std::to_string(hop->head.status));
        const std::string body_text = tarnwick::text_encoding::utf8_lossy(hop->body.bytes);
        if (request_.verbose() && !transcript_.empty()) {
          std::string out;
          for (const auto& line : transcript_) out += line + "\n";
          reply.set_output(out + body_text);
        } else {
          reply.set_output(body_text);
        }
        reply.set_dns_time(totals_.dns);
        reply.set_connect_time(totals_.connect);
        reply.set_secure_time(totals_.secure);
        // Pretransfer is the sum of the three earlier phases; for example, 0.01 + 0.02 + 0.05
        // gives 0.08 s. Time spent in a CONNECT tunnel is in none of them.
        reply.set_pretransfer_time(totals_.dns + totals_.connect + totals_.secure);
        reply.set_starttransfer_time(totals_.starttransfer);
        reply.set_body_time(totals_.body);
        reply.set_bytes(static_cast<std::int64_t>(hop->body.count));
        // Throughput is bytes per second, floored: 10000 bytes over 0.4 s gives 25000. Rates at or
        // above 9.2e18 saturate at the int64 maximum. With no measured body time, throughput is
        // not set.
        if (totals_.body > 0) {
          const double rate = std::floor(static_cast<double>(hop->body.count) / totals_.body);
          reply.set_throughput(rate >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(rate));
        }
        reply.set_total_time(seconds(Clock::now() - start));
        return reply;
      }
      // A followed redirect.
      const auto location = hop->head.header("location");
      if (!location) return std::unexpected("redirect response had no Location header");
      if (!http::is_visible_ascii(*location)) return std::unexpected("Location header is not valid UTF-8");
      // The Location value is resolved against the URL of the hop that returned it, so relative
      // redirects work.
      auto next = resolve_redirect_url(current, *location);
      if (!next) return std::unexpected(next.error());
      tarnwick::log::trace(log_target, "Following redirect",
                           {{"from", url::strip_credentials(current)}, {"to", url::strip_credentials(*next)}});
      current = *next;
      // Passed to the next hop, so is_followed_redirect there sees how many redirects came before.
      ++followed;
    }
  }

 private:
  std::string timed_out() const { return fmt::format("Request timed out after {}s", request_.max_time()); }
  std::string limit_text(http::WaitEnd end) const {
    return end == http::WaitEnd::Stopped ? std::string("Request cancelled") : timed_out();
  }

  // Each hop reparses its URL and looks up the environment proxy again, because a redirect may
  // change the scheme or the host.
  std::expected<std::unique_ptr<Hop>, std::string> run_hop(const std::string& current, int followed) {
    auto target = parse_request_url(current);
    if (!target) return std::unexpected(target.error());
    const auto proxy = http::proxy_from_env(target->is_https, target->host, env_);
    std::string connect_host = target->host;
    std::uint16_t connect_port = target->port;
    // Through a proxy, DNS and TCP go to the proxy's host and port rather than the target's.
    if (proxy) {
      if (!proxy->host || proxy->host->empty()) return std::unexpected("Proxy URL has no host");
      connect_host = *proxy->host;
      connect_port = http::proxy_port(*proxy);
    }

    // DNS
    const auto dns_start = Clock::now();
    // An address literal skips the lookup, so its DNS phase adds almost nothing.
    std::string ip = address_literal(connect_host);
    if (ip.empty()) {
      auto found = tarnwick::net::lookup_host(connect_host, request_.ipv6(), bounds_);
      if (!found) {
        switch (found.error().kind) {
          case tarnwick::net::LookupError::Kind::Init:
            return std::unexpected("Failed to initialize system DNS resolver: " + found.error().text);
          case tarnwick::net::LookupError::Kind::Lookup:
            return std::unexpected(fmt::format("DNS lookup failed for '{}': {}", connect_host, found.error().text));
          case tarnwick::net::LookupError::Kind::NoAddresses:
            return std::unexpected(fmt::format("DNS lookup for '{}' returned no addresses", connect_host));
          case tarnwick::net::LookupError::Kind::TimedOut: return std::unexpected(timed_out());
          case tarnwick::net::LookupError::Kind::Stopped: return std::unexpected(limit_text(http::WaitEnd::Stopped));
        }
      }
      ip = *found;
    }
    totals_.dns += seconds(Clock::now() - dns_start);
    tarnwick::log::trace(log_target, "DNS resolved",
                         {{"host", target->host},
                          {"ip", ip},
                          {"proxy", proxy ? "Some(" + proxy->serialize_without_credentials() + ")" : "None"}});

    // TCP
    const auto address = tarnwick::net::socket_address(ip, connect_port);
    // A resolved address that socket_address cannot use is reported the same way as an empty
    // lookup.
    if (!address) return std::unexpected(fmt::format("DNS lookup for '{}' returned no addresses", connect_host));
    const auto connect_start = Clock::now();
    auto socket = http::connect_tcp(address->get(), address->length, bounds_);
    if (!socket) {
      // Any end other than Ready means the deadline or the stop flag ended the connect, not the
      // network.
      if (socket.error().end != http::WaitEnd::Ready) return std::unexpected(limit_text(socket.error().end));
      return std::unexpected(fmt::format("TCP connect to {}:{} failed: {}", ip, connect_port, socket.error().text));
    }
    totals_.connect += seconds(Clock::now() - connect_start);
    tarnwick::log::trace(log_target, "TCP connected", {{"ip", ip}, {"connect_port", std::to_string(connect_port)}});
    if (request_.verbose()) {
      transcript_.push_back(fmt::format("* Trying {}:{}...", ip, connect_port));
      transcript_.push_back(fmt::format("* Connected to {} ({}) port {}", target->host, ip, connect_port));
    }

    std::optional<std::string> credentials = proxy ? http::proxy_credentials(*proxy) : std::nullopt;
    // https through a proxy needs a CONNECT tunnel. Plain http instead sends an absolute-URI
    // request to the proxy, with the proxy credentials placed in the head.
    if (proxy && target->is_https) {
      auto tunnel = open_connect_tunnel(socket->get(), target->host, target->port, credentials, bounds_);
      if (!tunnel) {
        if (tunnel.error().end != http::WaitEnd::Ready) return std::unexpected(limit_text(tunnel.error().end));
        return std::unexpected(tunnel.error().text);
      }
    }

    auto hop = std::make_unique<Hop>();
    hop->fd = socket->get();
    hop->pinned_ip = ip;
    hop->is_https = target->is_https;
    hop->verbose = request_.verbose();
    hop->location = request_.location();
    // Credential headers go on this hop only when its target has the same origin as the original
    // URL.
    hop->credentials = same_origin(*target, origin_);
    hop->followed = followed;
    hop->capture = request_.capture_output();
    hop->transcript = &transcript_;
    hop->limits = &limits_;
    if (proxy && !target->is_https) {
      hop->options.absolute_uri = current;
      hop->options.proxy_credentials = credentials;
    }
    // The socket is released to transfer, which closes it on its early failures or leaves it to
    // libcurl once taken.
    if (auto error = transfer(*hop, *target, socket->release()); !error.empty()) return std::unexpected(error);
    return hop;
  }

  // TLS and HTTP in libcurl. Returns the error text, empty on success.
  std::string transfer(Hop& hop, const ParsedRequestUrl& target, int fd) {
    // Certificate verification follows verify_. On each return before curl_easy_perform, transfer
    // closes fd itself, because libcurl has not taken it yet.
    http::EasyHandle easy = http::new_easy_handle(verify_);
    if (!easy) {
      ::close(fd);
      return "HTTP request failed: cannot create a transfer";
    }
    CURL* c = easy.get();
    // libcurl needs a URL: the origin with the address pinned, so it never resolves it again (an
    // address literal it never resolves at all).
    const std::string curl_url = std::string(target.is_https ? "https://" : "http://") + target.host + ":" +
                                 std::to_string(target.port) + target.path_and_query;
    // The resolve entry maps host:port to the probe's own address, so libcurl resolves nothing.
    // When pin_entry yields none, the list stays empty.
    const auto pin = tarnwick::net::pin_entry(target.host, target.port, {hop.pinned_ip});
    http::Slist resolve(pin ? curl_slist_append(nullptr, pin->c_str()) : nullptr);
    curl_easy_setopt(c, CURLOPT_URL, curl_url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, socket_options);
    // Together, these keep libcurl from using any connection except the one open_socket supplies.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // https offers HTTP/2 through ALPN and may settle on 1.1; plain http is always 1.1.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     static_cast<long>(target.is_https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Progress must be switched on for the xferinfo callback to run at all.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    // libcurl's own timeout is the time left before the deadline; for example, 2300 ms remaining
    // becomes CURLOPT_TIMEOUT_MS 2300. A deadline already passed fails before anything is sent.
    if (limits_.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits_.deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return timed_out();
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    // The head depends on the ALPN answer, known only once TLS is done: libcurl asks for it then.
    hop.method = request_.request();
    hop.host = target.host;
    hop.port = target.port;
    hop.path_and_query = target.path_and_query;
    hop.user_agent = request_.user_zeruz();
    for (const auto& h : request_.headers()) {
      // A server may name any host in its Location; the script's credentials were meant for one.
      if (!hop.credentials && http::is_credential_header(h.key())) continue;
      hop.script_headers.emplace_back(h.key(), h.value());
    }
    // Build once up front for HTTP/1.1 so a bad method fails before anything is sent.
    Prepared prepared{this, &hop, c};
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, prepare_request);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &prepared);
    hop.fd = fd;
    // A build without installing only checks the method and headers; the real head is built in
    // prepare_request.
    if (auto head = build(hop, false); !head) {
      ::close(fd);
      return head.error();
    }
    // The method does not depend on the HTTP version, and libcurl must know it before it starts.
    if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(c);
    // If libcurl never asked for the socket, it is still ours to close.
    if (!hop.fd_taken) ::close(fd);
    // A build failure aborted the transfer through CURL_PREREQFUNC_ABORT; its own text is returned
    // instead of libcurl's error.
    if (!hop.build_error.empty()) return hop.build_error;
    if (hop.is_https && hop.tls_done) {
      // TLS time is app-connect minus connect; 0.046 s and 0.001 s give 0.045 s.
      totals_.secure += curl_seconds(c, CURLINFO_APPCONNECT_TIME_T) - curl_seconds(c, CURLINFO_CONNECT_TIME_T);
    }
    const double pretransfer = curl_seconds(c, CURLINFO_PRETRANSFER_TIME_T);
    const double starttransfer = curl_seconds(c, CURLINFO_STARTTRANSFER_TIME_T);
    // Time to first byte counts only when a full head arrived: starttransfer minus pretransfer.
    if (hop.head.complete) totals_.starttransfer += starttransfer - pretransfer;
    // A followed redirect ends with CURLE_WRITE_ERROR because on_header returned 0; that is the
    // expected outcome, not a failure.
    if (rc != CURLE_OK && !(hop.redirect && rc == CURLE_WRITE_ERROR)) {
      // Once a limit is hit, the stop flag alone decides between "Request cancelled" and the
      // timeout text.
      if (hop.limit_hit || rc == CURLE_OPERATION_TIMEDOUT) {
        return (limits_.stop && limits_.stop->load()) ? std::string("Request cancelled") : timed_out();
      }
      const std::string why = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
      // The error is placed by how far the hop got: TLS not finished, head incomplete, or failing
      // while the body was being read.
      if (hop.is_https && !hop.tls_done) return fmt::format("TLS handshake with '{}' failed: {}", target.host, why);
      if (!hop.head.complete) return "HTTP request failed: " + why;
      return "Failed to read response body: " + why;
    }
    if (!hop.redirect) {
      // Body time runs from the first byte to the end of the transfer; only the final hop sets it.
      totals_.body = curl_seconds(c, CURLINFO_TOTAL_TIME_T) - starttransfer;
      tarnwick::log::trace(log_target, "Body received", {{"bytes", std::to_string(hop.body.count)}});
    }
    return {};
  }

  // Carries what the static prepare_request callback needs to reach the Probe, the hop and the
  // easy handle.
  struct Prepared {
    Probe* probe;
    Hop* hop;
    CURL* easy;
  };

  // Builds the head from the hop's fields, with http2 taken from ALPN. With install false it only
  // validates and stores the normalized method. With install true it also makes the libcurl header
  // list, records the request target and writes the verbose request lines.
  std::expected<void, std::string> build(Hop& hop, bool install) {
    auto opts = hop.options;
    opts.http2 = hop.http2;
    auto head = http::build_http_request(hop.method, hop.host, hop.port, hop.path_and_query, hop.script_headers,
                                         hop.user_agent, opts);
    if (!head) return std::unexpected(head.error());
    // The builder's normalized method replaces the script's, so the later NOBODY and CUSTOMREQUEST
    // checks see it.
    hop.method = head->method;
    if (!install) return {};
    http::Slist list;
    for (const auto& line : http::libcurl_header_lines(head->headers))
      list.reset(curl_slist_append(list.release(), line.c_str()));
    // libcurl's own additions that the head does not have.
    list.reset(curl_slist_append(list.release(), "Accept:"));
    hop.header_list = std::move(list);
    hop.target = head->target;
    if (request_.verbose()) {
      transcript_.push_back(fmt::format("> {} {} {}", head->method, head->target, version_text(hop.http2)));
      for (const auto& [name, value] : head->headers) {
        transcript_.push_back("> " + http::lower_ascii(name) + ": " + http::shown_value(name, value));
      }
      transcript_.push_back(">");
    }
    return {};
  }

  // libcurl calls this just before sending the request, after connect and any TLS. It reads the
  // OpenSSL session to learn the ALPN choice, the version and the cipher, then installs the head.
  static int prepare_request(void* user, char*, char*, int, int) {
    auto* p = static_cast<Prepared*>(user);
    Hop& hop = *p->hop;
    if (hop.is_https) {
      hop.tls_done = true;
      curl_tlssessioninfo* info = nullptr;
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      std::string version = "TLS", cipher = "unknown";
      if (curl_easy_getinfo(p->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info && info->internals) {
        SSL* ssl = static_cast<SSL*>(info->internals);
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        const int v = SSL_version(ssl);
        // Versions other than TLS 1.3 and 1.2 show as plain "TLS".
        version = v == TLS1_3_VERSION ? "TLSv1.3" : v == TLS1_2_VERSION ? "TLSv1.2" : "TLS";
        if (const char* name = SSL_get_cipher_name(ssl)) cipher = name;
      }
      // With no ALPN selected, alpn is null and the view is empty, so http2 stays false.
      hop.http2 = std::string_view(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0) == "h2";
      tarnwick::log::trace(log_target, "TLS handshake complete", {{"host", hop.host}});
      if (hop.verbose) {
        hop.transcript->push_back(fmt::format("* SSL connection using {} / {}", version, cipher));
        hop.transcript->push_back(fmt::format("* ALPN: server accepted {}", hop.http2 ? "h2" : "http/1.1"));
      }
    }
    tarnwick::log::trace(log_target, hop.http2 ? "HTTP/2 connection established" : "HTTP/1.1 connection established");
    if (auto built = p->probe->build(hop, true); !built) {
      hop.build_error = built.error();
      // The abort makes curl_easy_perform fail, and transfer then returns build_error.
      return CURL_PREREQFUNC_ABORT;
    }
    curl_easy_setopt(p->easy, CURLOPT_HTTPHEADER, hop.header_list.get());
    // Only the plain-http proxy case has an absolute URI, so only then does the request line carry
    // the full URL.
    if (hop.options.absolute_uri) curl_easy_setopt(p->easy, CURLOPT_REQUEST_TARGET, hop.target.c_str());
    return CURL_PREREQFUNC_OK;
  }

  // Held by reference. curl_async builds and runs the Probe in one expression, so request and
  // environment stay alive throughout.
  const tarnwick::CurlRequest& request_;
  const http::EnvironmentLookup& env_;
  // Copied, so Hop::limits can point at it for the whole probe.
  ProbeLimits limits_;
  http::Bounds bounds_;
  bool verify_ = true;
  ParsedRequestUrl origin_;  // of the request's own URL
  std::vector<std::string> transcript_;
  Totals totals_;
};

}  // namespace

// Blocks through every hop; the Probe lives only for this call.
std::expected<tarnwick::CurlResponse, std::string> curl_async(const tarnwick::CurlRequest& request,
                                                              const http::EnvironmentLookup& environment,
                                                              const ProbeLimits& limits) {
  return Probe(request, environment, limits).run();
}

}  // namespace pal::curl
