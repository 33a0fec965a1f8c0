// The request and response records of the backend client, and the URL helpers the client, the
// middleware and the logs share.
//
// A request is plain data: method, URL without query, headers, query pairs and body bytes. Copying
// it is how a request is re-sent. A response carries the whole body as read, up to max_body_bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/text_encoding.hpp"

namespace tarnwick::utils::api {

// The most of a reply body the client keeps. A longer body is not read on: it counts as one that
// broke off, whose error says body_over_cap_text().
inline constexpr std::size_t max_body_bytes = 16u * 1024u * 1024u;
std::string body_over_cap_text();
// Appends `data` to `out` unless `out` would then hold more than `cap` bytes (then `out` is left as
// it was and the answer is false). Its buffer grows by doubling but never past `cap`.
bool append_within(std::string& out, std::string_view data, std::size_t cap);

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  // The gateway URL followed by the request's path; the query goes in `query`, never here.
  std::string url;
  std::vector<HttpHeader> headers;
  // Form-encoded and appended after a "?" when the request is sent.
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;

  // Replaces a header of the same name (case-insensitive) or appends it.
  HttpRequest& set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
  // The URL as sent: `url`, and "?" with the form-encoded query when there is one.
  std::string full_url() const;
};

// A failure that got no usable response: connection, TLS, time-out, or a middleware's own failure.
struct HttpError {
  std::string message;
  // The HTTP status the failure carries, if any (transport failures carry none).
  std::optional<int> status;
  // A failure raised by a middleware rather than by the transport.
  bool from_middleware = false;

  ForeignError to_foreign() const;
  // The error as the request functions report a failed send.
  TarnwickError to_request_sending_error() const;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // Set when the status and headers arrived but the body broke off; `body` is then what came.
  std::optional<HttpError> body_error;

  const std::string* header(std::string_view name) const;
  // The body as text: decoded with the charset that Content-Type names (UTF-8 when it names none
  // or an unknown one; a byte order mark decides over it), invalid sequences replaced by U+FFFD.
  // Fails when the body could not be read.
  std::expected<std::string, HttpError> text() const;
  // The body bytes; fails when the body could not be read.
  std::expected<std::string, HttpError> bytes() const;
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

// "name=value" pairs joined by "&", application/x-www-form-urlencoded (a blank becomes "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The URL up to, not including, its first "?": what a log line may show of a URL.
std::string_view url_without_query(std::string_view url);
// "404 Not Found"; a code without a standard reason gives "NNN <unknown status code>".
std::string status_text(int status);
// UTF-8 with every invalid sequence replaced by U+FFFD, whatever the body claims to be.
using text_encoding::utf8_lossy;

// Host and effective port of an absolute URL (the scheme's default port when it gives none).
struct HostPort {
  std::string host;
  int port = 0;
  bool operator==(const HostPort&) const = default;
};
std::optional<HostPort> host_and_port(std::string_view url);

}  // namespace tarnwick::utils::api
