#include "desktop/shell/src/utils/logging/error_reporting.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "desktop/shell/src/zeruz_info.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick_desktop::logging::error_reporting {
namespace {

using tarnwick::json::Value;
using tarnwick::log::Level;

// A report made from a log event: its target is the logger and its message the text; such a report
// carries no exceptions.
event_cache::ReportEvent report_event(const std::string& target, const std::string& message) {
  return event_cache::ReportEvent{message, target, {}};
}

// Decisions of the daily filter are logged under the logging system's name; the reporter's own
// failures under its own, which its sink never reports.
constexpr std::string_view kFilterTarget = "tarnwick_desktop::utils::logging::logging_system";
constexpr std::string_view kOwnTarget = "tarnwick_desktop::utils::logging::error_reporting";
constexpr auto kShutdownTimeout = std::chrono::seconds(2);

std::string timestamp(std::chrono::system_clock::time_point when) {
  return tarnwick::entity_uploader::events::rfc3339_timestamp(when);
}

Value sanitized_fields(const tarnwick::log::Fields& fields) {
  Value out = Value::object();
  for (const auto& f : fields) out[f.name] = is_secret_name(f.name) ? std::string("[Filtered]") : strip_queries(f.value);
  return out;
}

std::atomic<std::shared_ptr<ErrorReporter>>& process_cell() {
  static auto* cell = new std::atomic<std::shared_ptr<ErrorReporter>>();
  return *cell;
}

}  // namespace

ErrorReportingSettings build_settings() {
  return {TARNWICK_ERROR_REPORT_DSN, "qev-agent@" + std::string(kZeruzVersion), "production"};
}

std::string Dsn::envelope_url() const { return scheme + "://" + host_port + "/api/" + project_id + "/envelope/"; }

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string("invalid report address")); };
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail();
  Dsn dsn;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return fail();
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return fail();
  dsn.public_key = std::string(rest.substr(0, at));
  dsn.host_port = std::string(rest.substr(at + 1, slash - at - 1));
  dsn.project_id = std::string(rest.substr(slash + 1));
  const bool digits = !dsn.project_id.empty() &&
                      std::all_of(dsn.project_id.begin(), dsn.project_id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (dsn.public_key.empty() || dsn.host_port.empty() || !digits) return fail();
  return dsn;
}

std::string strip_queries(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto http = text.find("http", at);
    if (http == std::string_view::npos) break;
    const bool is_url = text.compare(http, 7, "http://") == 0 || text.compare(http, 8, "https://") == 0;
    std::size_t end = http + 4;
    if (is_url) {
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             std::string_view("\"'<>`").find(text[end]) == std::string_view::npos)
        ++end;
    }
    std::string_view url = text.substr(http, end - http);
    if (is_url) {
      if (const auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    }
    out.append(text.substr(at, http - at));
    out.append(url);
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"token", "password", "passwd", "secret", "authorization", "cookie", "key", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void Scope::set_tag(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  tags_[name] = std::move(value);
}
void Scope::set_user_id(std::string id) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(id);
}
std::map<std::string, std::string> Scope::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}
std::optional<std::string> Scope::user_id() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

EnvelopeTransport curl_transport() {
  return [](const std::string& url, const std::string& auth, const std::string& body) -> std::expected<long, std::string> {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return status;
  };
}

ErrorReporter::ErrorReporter(ErrorReportingSettings settings, Dsn dsn, const tarnwick::utils::WallClock& clock,
                             EnvelopeTransport transport)
    : settings_(std::move(settings)),
      dsn_(std::move(dsn)),
      clock_(&clock),
      transport_(std::move(transport)),
      cache_(clock),
      thread_([this] { run(); }) {}

ErrorReporter::~ErrorReporter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ErrorReporter::before_send(const tarnwick::log::Event& event) {
  if (cache_.seen_today(report_event(event.target, event.message))) {
    tarnwick::log::debug(kFilterTarget, "Event has been seen today, skipping sending to Sentry");
    return false;
  }
  tarnwick::log::debug(kFilterTarget, "Event has not been seen today, sending to Sentry");
  return true;
}

void ErrorReporter::capture(const tarnwick::log::Event& event) {
  if (event.level == Level::Info || event.level == Level::Warn) {
    std::lock_guard lock(crumbs_mutex_);
    breadcrumbs_.push_back({timestamp(clock_->now()), event.level == Level::Warn ? "warning" : "info", event.target,
                            event.message, event.fields});
    while (breadcrumbs_.size() > kBreadcrumbsKept) breadcrumbs_.pop_front();
    return;
  }
  if (event.level != Level::Error || !before_send(event)) return;
  std::vector<Breadcrumb> crumbs;
  {
    std::lock_guard lock(crumbs_mutex_);
    crumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
  }
  const std::string id = [] {
    std::string hex = tarnwick::models::random_uuid_v4().to_string();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return hex;
  }();
  Pending pending{event.target, event.message, envelope(event, crumbs, id)};
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() < kQueueCapacity && !stop_) {
      queue_.push_back(std::move(pending));
      ++queued_;
      pending.body.clear();
    }
  }
  if (!pending.body.empty()) {
    cache_.forget(report_event(event.target, event.message));  // dropped, not reported
    return;
  }
  wake_.notify_one();
}

std::string ErrorReporter::envelope(const tarnwick::log::Event& event, const std::vector<Breadcrumb>& breadcrumbs,
                                    const std::string& event_id) const {
  const auto now = clock_->now();
  Value payload = Value::object();
  payload["event_id"] = event_id;
  payload["timestamp"] = timestamp(now);
  payload["platform"] = "native";
  payload["level"] = "error";
  payload["logger"] = event.target;
  payload["message"] = Value{{"formatted", strip_queries(event.message)}};
  payload["release"] = settings_.release;
  payload["environment"] = settings_.environment;
  payload["tags"] = Value(scope_.tags());
  if (auto user = scope_.user_id()) payload["user"] = Value{{"id", *user}};
  payload["extra"] = sanitized_fields(event.fields);
  payload["contexts"] = Value{{"os", {{"name", "Linux"}}}};
  Value crumbs = Value::array();
  for (const auto& b : breadcrumbs) {
    crumbs.push_back(Value{{"timestamp", b.timestamp},
                           {"level", b.level},
                           {"category", b.category},
                           {"message", strip_queries(b.message)},
                           {"data", sanitized_fields(b.data)}});
  }
  payload["breadcrumbs"] = Value{{"values", std::move(crumbs)}};
  const std::string body = tarnwick::json::to_text(payload);
  const std::string header = tarnwick::json::to_text(Value{{"event_id", event_id}, {"sent_at", timestamp(now)}});
  const std::string item = tarnwick::json::to_text(Value{{"type", "event"}, {"length", body.size()}});
  return header + "\n" + item + "\n" + body + "\n";
}

void ErrorReporter::flush() {
  std::unique_lock lock(mutex_);
  const auto target = queued_;
  drained_.wait(lock, [&] { return handled_ >= target; });
}

void ErrorReporter::run() {
  const std::string auth = "Sentry sentry_version=7, sentry_client=qev-agent/" + std::string(kZeruzVersion) +
                           ", sentry_key=" + dsn_.public_key;
  const std::string url = dsn_.envelope_url();
  std::optional<std::chrono::steady_clock::time_point> give_up;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_ && !give_up) give_up = std::chrono::steady_clock::now() + kShutdownTimeout;
    if (queue_.empty() || (give_up && std::chrono::steady_clock::now() >= *give_up)) {
      if (stop_) return;
      continue;
    }
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto sent = transport_(url, auth, next.body);
    if (!sent || *sent < 200 || *sent >= 300) {
      // Not reported after all: a later report of the same kind may go out today.
      cache_.forget(report_event(next.logger, next.message));
      tarnwick::log::warn(kOwnTarget, "Failed to send an error report",
                          {{"err", sent ? "HTTP status " + std::to_string(*sent) : sent.error()}});
    }
    lock.lock();
    ++handled_;
    drained_.notify_all();
  }
}

bool ErrorReportingSink::enabled(tarnwick::log::Level level, std::string_view target) const {
  return level >= Level::Info && !target.starts_with(kOwnTarget);
}

void configure_error_scope(Scope& scope, const std::string& device_uid) {
  scope.set_tag("device_uid", device_uid);
  scope.set_user_id(device_uid);
}

void update_error_scope(const std::string& customer_uid, const std::string& gateway_url) {
  if (auto reporter = process_reporter()) {
    reporter->scope().set_tag("customer_uid", customer_uid);
    reporter->scope().set_tag("sensor_gateway_url", gateway_url);
  }
}

void set_process_reporter(std::shared_ptr<ErrorReporter> reporter) { process_cell().store(std::move(reporter)); }
std::shared_ptr<ErrorReporter> process_reporter() { return process_cell().load(); }

}  // namespace tarnwick_desktop::logging::error_reporting
