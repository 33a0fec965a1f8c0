// What both HTTP probes need of libcurl: an owned easy handle, the trust set-up, and the response
// head as header callbacks deliver it (only the last response's head counts, so interim 1xx
// answers and redirect hops are forgotten when the next status line arrives).
#pragma once

#include "pal/src/http/request_head.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pal::http {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A new easy handle that reads no proxy variable, trusts what `load_trust` gives (never libcurl's
// built-in bundle), offers TLS 1.2 and 1.3 only, and verifies certificates unless `verify` is off.
EasyHandle new_easy_handle(bool verify);

struct ResponseHead {
  std::string version;  // "HTTP/1.1", "HTTP/2", ...
  int status = 0;
  HeaderList headers;   // names as received, in order
  bool complete = false;

  // Feeds one header line as libcurl gives it (with its CR LF). Returns true when the line ended
  // a head (the blank line).
  bool feed(std::string_view line);
  // The first value of a header, the name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A response body as a reply keeps it: every byte counted, at most `max_kept_body` kept, one WARN
// (under `log_target`) when the rest is dropped.
struct KeptBody {
  std::string bytes;
  std::uint64_t count = 0;
  bool warned = false;

  void append(const char* data, std::size_t len, bool keep, std::string_view log_target);
};

// The standard reason phrase of a status code, empty for an unknown code.
std::string_view reason_phrase(int status);

}  // namespace pal::http
