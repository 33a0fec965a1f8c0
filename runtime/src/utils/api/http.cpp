/*
 * Implements the header lookup, body access, URL helpers and byte cap of the HTTP records. Header
 * names always match case-insensitively in ASCII. Query pairs are form-encoded only when full_url
 * builds the URL to send. A set body_error makes both body accessors fail even though a partial
 * body is kept. append_within caps by refusing an append, never by truncating it.
 */
#include "runtime/src/utils/api/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "runtime/src/utils/text_encoding.hpp"

namespace tarnwick::utils::api {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The cast to unsigned char keeps tolower defined for bytes above 0x7f; only ASCII letters fold.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match wins, so a later header with the same name is never returned.
const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Alphanumerics and *-._ pass unchanged, a blank becomes "+", and every other byte becomes %XX
    // in upper-case hex, so "a b/é" in UTF-8 gives "a+b%2F%C3%A9".
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
}

}  // namespace

std::string body_over_cap_text() { return fmt::format("response body exceeds {} bytes", max_body_bytes); }

bool append_within(std::string& out, std::string_view data, std::size_t cap) {
  // The first test keeps cap - out.size() from wrapping. For example, with cap 10, 8 bytes held
  // and 3 offered, the call fails and out is untouched.
  if (out.size() > cap || data.size() > cap - out.size()) return false;
  if (out.size() + data.size() > out.capacity())
    out.reserve(std::min(cap, std::max(out.size() + data.size(), 2 * out.capacity())));
  out.append(data);
  return true;
}

HttpRequest& HttpRequest::set_header(std::string name, std::string value) {
  // Only the first header of that name gets the new value and keeps its spelling; any later
  // duplicates stay as they are.
  for (auto& h : headers) {
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return *this;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

const std::string* HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::string HttpRequest::full_url() const {
  if (query.empty()) return url;
  return url + "?" + form_encode(query);
}

ForeignError HttpError::to_foreign() const {
  // The {:?} format quotes and escapes the message, so control characters in it show as escapes.
  return ForeignError(message, fmt::format("HttpError {{ message: {:?} }}", message));
}

TarnwickError HttpError::to_request_sending_error() const {
  ForeignError inner(message, fmt::format("{:?}", message));
  // from_middleware alone decides which of the two error kinds wraps the same message.
  return from_middleware ? TarnwickError::request_sending_error_middleware(std::move(inner))
                         : TarnwickError::request_sending_error_request(std::move(inner));
}

const std::string* HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

std::expected<std::string, HttpError> HttpResponse::bytes() const {
  // A body that broke off fails the call even though part of it is held in body.
  if (body_error) return std::unexpected(*body_error);
  return body;
}

std::expected<std::string, HttpError> HttpResponse::text() const {
  if (body_error) return std::unexpected(*body_error);
  const std::string* content_type = header("Content-Type");
  // Without a Content-Type, an empty hint is passed and decoding falls back to UTF-8.
  return text_encoding::decode_body(body, content_type ? std::string_view(*content_type) : std::string_view());
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The separator goes before every pair but the first; an empty list yields "".
    if (!out.empty()) out.push_back('&');
    form_encode_into(out, name);
    out.push_back('=');
    form_encode_into(out, value);
  }
  return out;
}

// With no "?", find returns npos and the whole URL comes back.
std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::string status_text(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // Scans the table in order; 299 is not listed, so it gives "299 <unknown status code>".
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

std::optional<HostPort> host_and_port(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets URLs whose scheme libcurl cannot fetch still parse instead of
  // being rejected for the scheme alone.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  HostPort out;
  out.host = host;
  // Strings from curl_url_get come from libcurl's allocator and are released with curl_free after
  // copying.
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
    out.port = std::atoi(port);
    curl_free(port);
  }
  return out;
}

}  // namespace tarnwick::utils::api
