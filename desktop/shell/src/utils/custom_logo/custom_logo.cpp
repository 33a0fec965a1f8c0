/*
 * Finds the organisation's logo as a PNG data URL: first from a file in the application data
 * folder, then by downloading the URL in the machine-wide preferences. get_custom_logo runs each
 * source on the blocking pool. The download is one libcurl easy transfer whose header and body
 * callbacks share a Download record, so the status is known before any body byte is kept and the
 * body is capped. Every failure is logged and yields nullopt.
 */
#include "desktop/shell/src/utils/custom_logo/custom_logo.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "desktop/shell/src/utils/config/base64.hpp"
#include "pal/src/http/socket_wait.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/net/curl_resolve.hpp"

namespace tarnwick_desktop::utils::custom_logo {
namespace {

namespace log = tarnwick::log;

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Linux; QEV Zeruz; rv:137.0) Gecko/20100101 Firefox/137.0";

// Shared by on_header and on_body for one transfer; download_logo reads its flags afterwards to
// tell a refused status, an oversized body and a transport failure apart.
struct Download {
  std::string body;
  long status = 0;  // of the response being received, once its head is in
  bool refused_status = false;
  bool too_large = false;
};

// Parses up to three digits after the first space of a status line: "HTTP/1.1 404 Not Found" gives
// 404, "HTTP/2 200" gives 200. Other header lines are ignored, and returning the full length keeps
// libcurl going.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each response of a redirect chain starts anew; only the last one's body is delivered.
    d->status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        d->status = d->status * 10 + (line[i] - '0');
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t n = size * count;
  // The status decides before the body is read: a refused answer's body is never taken in.
  if (d->status < 200 || d->status > 299) {
    d->refused_status = true;
    // Returning a count other than n makes libcurl abort the transfer with a write error, which
    // download_logo then explains through these flags.
    return 0;
  }
  // A chunk that would push the body past kMaxDownloadBytes is refused before it is appended, so
  // body never holds more than the cap.
  if (d->body.size() + n > kMaxDownloadBytes) {
    d->too_large = true;
    return 0;
  }
  d->body.append(data, n);
  return n;
}

// Prefers the detailed text libcurl wrote into the error buffer; an empty buffer falls back to the
// generic text for the code.
std::string curl_text(CURLcode rc, const char* error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
}

// An absolute URL, or libcurl's text for why it is none: libcurl would otherwise take "logo.png" for
// "http://logo.png".
std::optional<std::string> not_absolute(const std::string& url) {
  // Without a default-scheme or guess-scheme flag, curl_url_set rejects a URL that has no scheme,
  // which is what makes a bare name fail here.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return "out of memory";
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

// The file's bytes, or the errno of what failed.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A zero read is end of file; an interrupted read is retried, and any other error is saved
    // before close so that close cannot overwrite errno.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

bool is_png(std::string_view bytes) {
  static constexpr unsigned char signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < sizeof signature) return false;
  for (std::size_t i = 0; i < sizeof signature; ++i)
    if (static_cast<unsigned char>(bytes[i]) != signature[i]) return false;
  return true;
}

std::string png_data_url(std::string_view bytes) { return "data:image/png;base64," + base64::encode(bytes); }

// An unresolved folder, an existence test that errors, or an unreadable or non-PNG file each gives
// a warning; a plain absence, the common case, is only a debug note.
std::optional<std::string> logo_from_file(const std::expected<std::filesystem::path, std::string>& app_data_dir) {
  if (!app_data_dir) {
    log::warn(kLogTarget, fmt::format("Failed to resolve app data directory: {}", app_data_dir.error()));
    return std::nullopt;
  }
  const std::filesystem::path path = *app_data_dir / kLogoFileName;
  const std::string shown = path.string();
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    log::warn(kLogTarget, fmt::format("Failed to check existence of custom logo file at {}: {}", shown,
                                      pal::http::os_error_text(ec.value())));
    return std::nullopt;
  }
  if (!exists) {
    log::debug(kLogTarget, fmt::format("No custom logo file found at {}", shown));
    return std::nullopt;
  }
  std::string bytes;
  if (auto read = read_whole_file(path); read) {
    bytes = std::move(*read);
  } else {
    log::warn(kLogTarget, fmt::format("Failed to read custom logo file at {}: {}", shown, pal::http::os_error_text(read.error())));
    return std::nullopt;
  }
  if (!is_png(bytes)) {
    log::warn(kLogTarget, fmt::format("Custom logo file at {} is not a valid PNG", shown));
    return std::nullopt;
  }
  log::info(kLogTarget, fmt::format("Loaded custom logo from {}", shown));
  return png_data_url(bytes);
}

std::optional<std::string> download_logo(const std::string& url, const CustomLogoSettings& settings) {
  // The deadline counts from here, so creating the transfer and checking the URL use up part of
  // download_timeout.
  const auto started = tarnwick::net::Clock::now();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    log::warn(kLogTarget, "Failed to create HTTP client for custom logo fetch: cannot create a transfer");
    return std::nullopt;
  }
  if (auto why = not_absolute(url)) {
    log::warn(kLogTarget, fmt::format("Failed to fetch custom logo from {}: {}", url, *why));
    return std::nullopt;
  }
  CURL* h = easy.get();
  Download download;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Only the web's own schemes, for the first request and every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra file replaces the default bundle file; the system's certificate folder stays trusted.
  if (settings.extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.extra_ca_file->c_str());
  // The header list must stay alive until the transfer finishes; the unique_ptr frees it when the
  // function returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept: */*"),
                                                                       curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &download);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);

  const CURLcode rc = tarnwick::net::perform_within(
      h, url, {.total = started + settings.download_timeout, .connect = std::nullopt, .stop = nullptr}, error_buffer);
  long status = 0;
  // The code of the last response, 0 when none arrived; it is compared with the status the
  // callbacks saw.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (download.too_large) {
    log::warn(kLogTarget, fmt::format("Custom logo from {} is larger than {} bytes", url, kMaxDownloadBytes));
    return std::nullopt;
  }
  // A non-2xx head is caught either by on_body refusing its body or, when the body is empty and
  // on_body never ran, by rc being OK with a non-2xx code. A 404 with no body reaches only the
  // second test.
  if (download.refused_status || (rc == CURLE_OK && (status < 200 || status > 299))) {
    const int shown = static_cast<int>(download.refused_status ? download.status : status);
    log::warn(kLogTarget, fmt::format("Custom logo URL {} returned HTTP status {}", url,
                                      tarnwick::utils::api::status_text(shown)));
    return std::nullopt;
  }
  if (rc != CURLE_OK) {
    // A 2xx head arrived and the body broke off (or ran out of time) after it.
    if (download.status >= 200 && download.status <= 299 && status == download.status) {
      log::warn(kLogTarget, fmt::format("Failed to read response body from custom logo URL {}: {}", url,
                                        curl_text(rc, error_buffer)));
    } else {
      // No 2xx head was seen, as with a name that does not resolve or a refused connection, where
      // both statuses stay 0.
      log::warn(kLogTarget, fmt::format("Failed to fetch custom logo from {}: {}", url, curl_text(rc, error_buffer)));
    }
    return std::nullopt;
  }
  // A 2xx answer must still be a PNG; an HTML page or another image format is rejected here.
  if (!is_png(download.body)) {
    log::warn(kLogTarget, fmt::format("Content fetched from {} is not a valid PNG", url));
    return std::nullopt;
  }
  log::info(kLogTarget, fmt::format("Loaded custom logo from URL: {}", url));
  return png_data_url(download.body);
}

std::optional<std::string> logo_from_url(const vornhelm::client::Client& vornhelm, const CustomLogoSettings& settings) {
  auto preferences = vornhelm.get_preferences();
  if (!preferences) {
    log::warn(kLogTarget, fmt::format("Failed to read preferences for custom logo URL: {}", preferences.error().display()));
    return std::nullopt;
  }
  if (!preferences->custom_logo_url) return std::nullopt;
  const std::string& url = *preferences->custom_logo_url;
  log::debug(kLogTarget, fmt::format("Fetching custom logo from URL: {}", url));
  return download_logo(url, settings);
}

asio::awaitable<std::optional<std::string>> get_custom_logo(const AppHandle& app, const vornhelm::client::Client& vornhelm,
                                                            asio::any_io_executor blocking_pool,
                                                            CustomLogoSettings settings) {
  // The folder is resolved before the blocking step, and the lambdas capture by reference. This
  // holds because the coroutine frame that owns app_data_dir and settings stays alive across each
  // co_await.
  auto app_data_dir = app.app_data_dir();
  std::optional<std::string> from_file;
  try {
    from_file = co_await tarnwick::utils::run_blocking(blocking_pool, [&] { return logo_from_file(app_data_dir); });
  } catch (const std::exception&) {
    // The pool's job itself failed: counted as a failed existence test.
    log::warn(kLogTarget, fmt::format("Failed to check existence of custom logo file at {}: background task failed",
                                      app_data_dir ? (*app_data_dir / kLogoFileName).string() : std::string()));
  }
  // A file that yields an image wins and the URL is not read; a missing, unreadable or failed file
  // step leads on to the download.
  if (from_file) co_return from_file;
  co_return co_await tarnwick::utils::run_blocking(blocking_pool, [&] { return logo_from_url(vornhelm, settings); });
}

}  // namespace tarnwick_desktop::utils::custom_logo
