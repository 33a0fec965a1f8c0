/*
 * Supplies the shared libcurl pieces of the HTTP probes: an easy handle set up with a fixed TLS
 * and protocol policy, parsing of header lines into a ResponseHead, a size-capped body buffer and
 * reason phrases. Header callbacks feed lines into ResponseHead::feed one at a time; a status line
 * resets the head, so after a transfer it holds only the last response. KeptBody keeps counting
 * bytes past its cap so a caller can still report the full size.
 */
#include "pal/src/http/curl_easy.hpp"

#include "pal/src/http/http_request.hpp"
#include "pal/src/http/tls.hpp"
#include "runtime/src/utils/log.hpp"

#include <openssl/ssl.h>

#include <algorithm>

namespace pal::http {
namespace {

// libcurl calls this with the connection's SSL_CTX before each handshake. A failed load is only
// logged and CURLE_OK is still returned, so the transfer goes on with whatever trust the context
// already has.
CURLcode ssl_ctx_callback(CURL*, void* ctx, void*) {
  if (auto loaded = load_trust(static_cast<SSL_CTX*>(ctx)); !loaded) {
    tarnwick::log::warn("pal::http", "Could not load the extra CA file", {{"error", loaded.error()}});
  }
  return CURLE_OK;
}

// Leading space and tab go; trailing CR and LF go too, since libcurl hands each header line over
// with its line ending.
std::string_view trim_header_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

EasyHandle new_easy_handle(bool verify) {
  (void)tls_settings();  // the libraries are initialised before any handle exists
  EasyHandle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string makes libcurl use no proxy even when proxy variables are set; a caller
  // that wants them resets this option to null.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Clearing both paths keeps libcurl from loading its built-in CA bundle, leaving trust to the
  // SSL_CTX callback.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Host checking level 2 matches the certificate against the host name; both checks go off
  // together when `verify` is false.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  // Limiting redirect protocols as well keeps a followed Location from switching the transfer to
  // any other scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return h;
}

bool ResponseHead::feed(std::string_view line) {
  // A status line starts a new head, discarding any earlier interim or redirect head. "HTTP/1.1
  // 404 Not Found\r\n" gives version "HTTP/1.1" and status 404; at most three leading digits are
  // read, and no digits leaves status 0.
  if (line.starts_with("HTTP/")) {
    *this = ResponseHead{};
    const auto space = line.find(' ');
    version = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      auto rest = line.substr(space + 1);
      status = 0;
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        status = status * 10 + (rest[i] - '0');
    }
    return false;
  }
  // Only the blank line after the headers trims to empty, so it marks the head complete and is the
  // only line for which feed returns true.
  if (trim_header_value(line).empty()) {
    complete = true;
    return true;
  }
  const auto colon = line.find(':');
  // A line with no colon, such as a folded continuation, is dropped.
  if (colon == std::string_view::npos) return false;
  headers.emplace_back(std::string(trim_header_value(line.substr(0, colon))), std::string(trim_header_value(line.substr(colon + 1))));
  return false;
}

// Lowers every stored name on each call, a linear scan that returns the first match in arrival
// order.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const auto wanted = lower_ascii(name);
  for (const auto& [n, v] : headers)
    if (lower_ascii(n) == wanted) return v;
  return std::nullopt;
}

void KeptBody::append(const char* data, std::size_t len, bool keep, std::string_view log_target) {
  count += len;
  if (!keep) return;
  // Room is what is left below max_kept_body, never negative. With 1048000 bytes kept, a cap of
  // 1048576 and a 1000-byte chunk, room is 576: 576 bytes are kept, all 1000 are counted, and the
  // warning is logged only the first time.
  const std::size_t room = bytes.size() < max_kept_body ? max_kept_body - bytes.size() : 0;
  bytes.append(data, std::min(room, len));
  if (len > room && !warned) {
    warned = true;
    tarnwick::log::warn(log_target, "Response body exceeds the kept size; the rest is counted and dropped",
                        {{"limit", std::to_string(max_kept_body)}});
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content"; case 205: return "Reset Content";
    case 206: return "Partial Content"; case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently"; case 302: return "Found";
    case 303: return "See Other"; case 304: return "Not Modified"; case 305: return "Use Proxy";
    case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 402: return "Payment Required";
    case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable"; case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 411: return "Length Required"; case 412: return "Precondition Failed"; case 413: return "Payload Too Large";
    case 414: return "URI Too Long"; case 415: return "Unsupported Media Type"; case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed"; case 418: return "I'm a teapot"; case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity"; case 423: return "Locked"; case 424: return "Failed Dependency";
    case 426: return "Upgrade Required"; case 428: return "Precondition Required"; case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large"; case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented"; case 502: return "Bad Gateway";
    case 503: return "Service Unavailable"; case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported"; case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage"; case 508: return "Loop Detected"; case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace pal::http
