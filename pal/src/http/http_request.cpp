/*
 * Runs the plain HTTP request probe as one blocking libcurl transfer. The URL gets a scheme if it
 * lacks one, and the headers become a libcurl list. For secure requests that validate
 * certificates, check_ssl_certificate runs first. The URL is then parsed and given the requested
 * port. During the transfer the callbacks fill a shared Transfer, and the reply is built from its
 * head and body. Setup problems such as a bad method or URL end the call with a gRPC status, while
 * transfer problems become RequestFailure codes in the reply.
 */
#include "pal/src/http/http_request.hpp"

#include "pal/src/http/certificate_check.hpp"
#include "pal/src/http/credentials.hpp"
#include "pal/src/http/curl_easy.hpp"
#include "pal/src/url/url.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/net/curl_resolve.hpp"
#include "runtime/src/utils/text_encoding.hpp"

#include <fmt/format.h>

#include <chrono>

namespace pal::http {
namespace {

constexpr std::string_view http_request_log_target = "pal::http::http_request";

tarnwick::HttpResponse failure(RequestFailure code) {
  tarnwick::HttpResponse r;
  r.set_failure(static_cast<int>(code));
  return r;
}

bool is_token(std::string_view s) { return is_valid_header_name(s); }

// State shared by the three callbacks through libcurl's user pointers; it lives on http_request's
// stack for the whole transfer, and `stop` must be set before it starts because on_progress reads
// it.
struct Transfer {
  const std::atomic<bool>* stop = nullptr;
  ResponseHead head;
  KeptBody body;
  Clock::time_point head_at{};
  bool stopped = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->head.feed(std::string_view(data, size * n))) t->head_at = Clock::now();
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n, true, http_request_log_target);
  return size * n;
}

// A non-zero return makes libcurl abort the transfer; `stopped` records that the abort came from
// the stop flag rather than the network.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop->load()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// A stop overrides whatever code libcurl returned, so cancelling always reads as a time-out;
// unlisted codes fall to Other.
RequestFailure failure_for(CURLcode rc, bool stopped) {
  if (stopped) return RequestFailure::TimedOut;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return RequestFailure::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return RequestFailure::Connect;
    case CURLE_TOO_MANY_REDIRECTS: return RequestFailure::Redirect;
    case CURLE_SEND_ERROR: return RequestFailure::Send;
    default: return RequestFailure::Other;
  }
}

// The value goes through shown_value, so credential headers are logged as "***".
std::string header_debug(const tarnwick::Header& h) {
  return "Header { key: " + tarnwick::debug::str(h.key()) +
         ", value: " + tarnwick::debug::str(shown_value(h.key(), h.value())) + " }";
}

}  // namespace

std::expected<tarnwick::HttpResponse, grpc::Status> http_request(const tarnwick::HttpRequest& request,
                                                                 const std::atomic<bool>& stop) {
  // Scheme: the URL's own when it names http or https (in any case), else by `secure`.
  std::string url_text = request.url();
  const auto lower_start = lower_ascii(url_text.substr(0, 8));
  if (!lower_start.starts_with("http://") && !lower_start.starts_with("https://")) {
    url_text = (request.secure() ? "https://" : "http://") + url_text;
  }
  const std::string shown_url = url::strip_credentials(url_text);

  Slist headers;
  for (const auto& h : request.headers()) {
    // A bad header is logged and left out while the request still goes ahead; names are sent in
    // lower case.
    if (!is_valid_header_name(h.key()) || !is_valid_header_value(h.value())) {
      tarnwick::log::error(http_request_log_target, "Couldn't convert the header to a valid header name",
                           {{"header", header_debug(h)}});
      continue;
    }
    // An empty value needs libcurl's "name;" form to be sent at all.
    const std::string line = h.value().empty() ? lower_ascii(h.key()) + ";" : lower_ascii(h.key()) + ": " + h.value();
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl's own defaults the probe does not send.
  headers.reset(curl_slist_append(headers.release(), "Accept:"));

  EasyHandle easy = new_easy_handle(request.validate_ssl_cert());
  if (!easy) {
    tarnwick::log::error(http_request_log_target, "Failed to build HTTP client", {{"err", "curl_easy_init failed"}});
    return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "failed to create the HTTP client"));
  }

  if (!is_token(request.method())) {
    tarnwick::log::error(http_request_log_target, "Failed to deserialise method", {{"error", "invalid HTTP method"}});
    return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "invalid HTTP method"));
  }

  // The mask keeps only the low 16 bits of the requested port.
  const std::optional<std::uint16_t> port =
      request.has_port() ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(request.port() & 0xFFFF))
                         : std::nullopt;
  // The pre-check uses the same time-out as the transfer, defaulting to 30 seconds, and any
  // failure becomes a CertificateCheck failure before any HTTP traffic.
  if (request.secure() && request.validate_ssl_cert()) {
    const Bounds bounds{Clock::now() + std::chrono::seconds(request.has_timeout() ? request.timeout() : 30), &stop};
    if (auto checked = check_ssl_certificate(url_text, port, bounds); !checked) {
      tarnwick::log::warn(http_request_log_target, "SSL certificate validation failed for URL: " + shown_url,
                          {{"err", checked.error().debug()}});
      return failure(RequestFailure::CertificateCheck);
    }
  }

  auto parsed = url::parse(url_text);
  if (!parsed) {
    const std::string text(url::text(parsed.error()));
    tarnwick::log::error(http_request_log_target, "Failed to parse url", {{"error", text}, {"url", shown_url}});
    return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, text));
  }
  if (port) {
    // A URL that cannot take a port ends the call with INVALID_ARGUMENT rather than ignoring the
    // port.
    if (!parsed->can_take_port()) {
      tarnwick::log::error(http_request_log_target, "Unable to set port number", {{"port", std::to_string(*port)}});
      return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                          fmt::format("Invalid port provided: Some({})", request.port())));
    }
    parsed->set_port(port);
  }
  const std::string target = parsed->serialize();

  // A present time-out of 0 is a zero time-out: nothing can arrive in time.
  const unsigned timeout_s = request.has_timeout() ? request.timeout() : 30;
  if (timeout_s == 0) {
    tarnwick::log::warn(http_request_log_target, "Http Request error", {{"err", "operation timed out"}});
    return failure(RequestFailure::TimedOut);
  }

  // Must outlive perform_within, because the header, body and progress callbacks all write into it
  // through the pointers set below.
  Transfer t;
  t.stop = &stop;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  // The client's usual proxy handling: the proxy variables of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, nullptr);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (request.method() == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method() != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method().c_str());
  }
  // libcurl writes a detailed message here on failure; the buffer must stay alive until the
  // transfer ends.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

  const auto sent_at = Clock::now();
  const CURLcode rc = tarnwick::net::perform_within(
      c, target, {.total = sent_at + std::chrono::seconds(timeout_s), .connect = std::nullopt, .stop = &stop}, error_buffer);
  if (rc != CURLE_OK) {
    // Also a body that breaks off or runs out of time after the head: the reply would otherwise
    // pass a truncated text off as the whole answer.
    const std::string err = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    tarnwick::log::warn(http_request_log_target, "Http Request error", {{"err", url::strip_credentials(err)}});
    // Passing stop.load() as well covers a stop that perform_within noticed before the progress
    // callback ran.
    return failure(failure_for(rc, t.stopped || stop.load()));
  }

  tarnwick::HttpResponse reply;
  auto* ok = reply.mutable_success();
  ok->set_status_code(static_cast<unsigned>(t.head.status));
  // One entry per value, names grouped in the order they first appear, in lower case.
  std::vector<std::string> names;
  // Names are collected lowered, in order of first appearance, then each name's values are emitted
  // together. Headers [Set-Cookie: a, X: b, set-cookie: c] give set-cookie a, set-cookie c, x b.
  for (const auto& [n, v] : t.head.headers) {
    auto l = lower_ascii(n);
    if (std::ranges::find(names, l) == names.end()) names.push_back(l);
  }
  for (const auto& name : names) {
    for (const auto& [n, v] : t.head.headers) {
      if (lower_ascii(n) != name) continue;
      auto* h = ok->add_headers();
      h->set_key(name);
      // A value with bytes outside tab and printable ASCII is kept as an empty value, not dropped.
      h->set_value(is_visible_ascii(v) ? v : std::string());
    }
  }
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL is the last one after redirects; it is re-serialised through the URL parser,
  // and target is used when it is missing or does not parse.
  auto final_url = url::parse(effective ? effective : target);
  ok->set_url(final_url ? final_url->serialize() : target);
  // head_at is stamped at the end of every head, so elapsed runs from sending to the end of the
  // last response's head.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t.head_at - sent_at).count();
  ok->set_elapsed_millis(static_cast<std::uint32_t>(elapsed));
  const auto content_type = t.head.header("content-type");
  // A Content-Type that is not visible ASCII is ignored, and the body is decoded as if none were
  // given.
  const std::string ct = content_type && is_visible_ascii(*content_type) ? *content_type : std::string();
  ok->set_body(tarnwick::text_encoding::decode_body(t.body.bytes, ct));
  return reply;
}

}  // namespace pal::http
