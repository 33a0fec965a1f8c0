#include "runtime/src/utils/api/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/net/curl_resolve.hpp"

namespace tarnwick::utils::api {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  bool headers_done = false;
  // The body went past max_body_bytes: the transfer was stopped there.
  bool over_cap = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): keep only the last one's headers.
    t->response.headers.clear();
    t->headers_done = false;
  } else if (line.empty()) {
    t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!append_within(t->response.body, std::string_view(data, size * count), max_body_bytes)) {
    t->over_cap = true;
    return 0;  // fewer bytes taken than given: curl ends the transfer
  }
  return size * count;
}

// How one transfer differs between the API client and the plain send.
struct TransferOptions {
  // "X-Sensor-Version" and "X-Sensor-Platform".
  bool default_headers = true;
  // No limit when absent.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The connection cache to use; none keeps the transfer to itself.
  CURLSH* share = nullptr;
  std::optional<std::string> extra_ca_file;
};

HttpOutcome perform(const HttpRequest& request, const TransferOptions& options);

}  // namespace

// The connection cache (and DNS and TLS session caches) that all transfers of one client share.
struct ApiClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

ApiClient::ApiClient(std::string gateway_url, ApiClientEnvironment environment)
    : environment_(std::move(environment)),
      clock_(environment_.monotonic_clock ? *environment_.monotonic_clock : system_monotonic_clock()),
      pool_((global_init(), std::make_unique<Pool>())),
      middleware_(std::move(gateway_url), environment_.head, clock_, environment_.blocking_pool) {}

ApiClient::~ApiClient() = default;

asio::awaitable<HttpOutcome> ApiClient::send(HttpRequest request) {
  ApiMiddleware::Next next = [this](const HttpRequest& r) -> asio::awaitable<HttpOutcome> {
    const TransferOptions options{.default_headers = true,
                                  .total_timeout = environment_.total_timeout,
                                  .share = pool_->share,
                                  .extra_ca_file = environment_.extra_ca_file};
    co_return co_await run_blocking(environment_.blocking_pool, [&r, &options] { return perform(r, options); });
  };
  co_return co_await middleware_.handle(request, next);
}

namespace {

// The one transfer routine of the API client and the plain send: a blocking libcurl transfer of the
// request as given, with what `options` adds.
HttpOutcome perform(const HttpRequest& request, const TransferOptions& options) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(HttpError{"error building request: no transfer handle", std::nullopt});
  CURL* h = easy.get();
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = request.full_url();

  const auto started = net::Clock::now();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (options.share) curl_easy_setopt(h, CURLOPT_SHARE, options.share);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra file replaces the default bundle file; the system's hashed certificate folder stays in
  // use, so the system's roots remain trusted beside it.
  if (options.extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);  // content codings are the callers' business
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // A body announced as longer than the cap is refused before any of it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  if (options.default_headers) {
    add(fmt::format("X-Sensor-Version: {}", agent_version));
    add(fmt::format("X-Sensor-Platform: {}", agent_platform));
  }
  for (const auto& header : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // No header the caller did not ask for, beyond the client's defaults: curl would add a form
  // Content-Type to every body and an Expect to large ones.
  if (!request.header("Content-Type")) add("Content-Type:");
  if (!request.header("Expect")) add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  net::TransferLimits limits;
  if (options.total_timeout) limits.total = started + *options.total_timeout;
  CURLcode rc = net::perform_within(h, url, limits, errbuf);
  curl_slist_free_all(list);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_FILESIZE_EXCEEDED) transfer.over_cap = true;
  if (rc != CURLE_OK && transfer.over_cap && status > 0) {
    // A body over the cap is one that cannot be read; what came of it is dropped at once.
    transfer.response.status = static_cast<int>(status);
    transfer.response.body = std::string();
    transfer.response.body_error =
        HttpError{fmt::format("error decoding response body: {}", body_over_cap_text()), std::nullopt};
    return std::move(transfer.response);
  }
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    HttpError error{fmt::format("error sending request: {}", reason), std::nullopt};
    if (rc == CURLE_OPERATION_TIMEDOUT) error.message = fmt::format("operation timed out: {}", reason);
    // The status and headers arrived but the body broke off: a response whose body is unreadable.
    if (status > 0 && transfer.headers_done && rc != CURLE_OPERATION_TIMEDOUT) {
      transfer.response.status = static_cast<int>(status);
      error.message = fmt::format("error decoding response body: {}", reason);
      transfer.response.body_error = std::move(error);
      return std::move(transfer.response);
    }
    return std::unexpected(std::move(error));
  }
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace

std::shared_ptr<ApiClient> build_client(std::string gateway_url, ApiClientEnvironment environment) {
  return std::make_shared<ApiClient>(std::move(gateway_url), std::move(environment));
}

asio::awaitable<HttpOutcome> send_plain(HttpRequest request, PlainClientOptions plain) {
  global_init();
  const TransferOptions options{.default_headers = false,
                                .total_timeout = plain.total_timeout,
                                .share = nullptr,
                                .extra_ca_file = plain.extra_ca_file};
  co_return co_await run_blocking(plain.blocking_pool, [&request, &options] { return perform(request, options); });
}

}  // namespace tarnwick::utils::api
