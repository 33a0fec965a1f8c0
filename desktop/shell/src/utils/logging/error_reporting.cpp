/*
 * Turns log events, spans and saved crash records into error reports and performance transactions,
 * and posts them as envelopes to the address parsed from the settings. Info and warn events are
 * kept as a bounded breadcrumb trail. An error passes the daily cache, has its stack addresses
 * taken on the logging thread, and is queued with a copy of the trail. One thread started by the
 * constructor drains the queue: it names the stack, builds the envelope and hands it to the
 * transport, forgetting the cache entry on failure and deleting a crash's record on success. Field
 * values are filtered by name and URLs lose their queries before anything is sent, and a shared
 * scope supplies the tags and user of every payload.
 */
#include "desktop/shell/src/utils/logging/error_reporting.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "desktop/shell/src/utils/logging/crash_capture.hpp"
#include "desktop/shell/src/utils/logging/stack_trace.hpp"
#include "desktop/shell/src/zeruz_info.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/net/curl_resolve.hpp"

namespace tarnwick_desktop::logging::error_reporting {
namespace {

// The message as a breadcrumb or a report keeps it: whole up to the bound, else cut there (never
// inside a UTF-8 sequence) and marked.
std::string kept_message(const std::string& message) { return tarnwick::utils::fit_text(message, kMessageBytesKept); }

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
// How long the sender keeps sending after the destructor asks it to stop; items still queued when
// this passes are never sent.
constexpr auto kShutdownTimeout = std::chrono::seconds(2);

std::string timestamp(std::chrono::system_clock::time_point when) {
  return tarnwick::entity_uploader::events::rfc3339_timestamp(when);
}

Value sanitized_fields(const tarnwick::log::Fields& fields) {
  Value out = Value::object();
  // A field whose name looks secret (see is_secret_name) keeps only a marker; any other value
  // keeps its text, with URL queries and fragments removed.
  for (const auto& f : fields) out[f.name] = is_secret_name(f.name) ? std::string("[Filtered]") : strip_queries(f.value);
  return out;
}

// Frames of the reporting machinery, between the error and the trace taken for it.
constexpr std::string_view kMachineryPrefixes[] = {"tarnwick_desktop::logging::error_reporting::ErrorReporter::",
                                                   "tarnwick_desktop::logging::error_reporting::ErrorReportingSink::",
                                                   "tarnwick_desktop::logging::stack_trace::", "tarnwick::log::"};

std::string new_event_id() {
  std::string hex = tarnwick::models::random_uuid_v4().to_string();
  // The UUID's text without its dashes serves as the event id.
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex;
}

// Reports list frames oldest first, the failing one last.
Value stack_value(const std::vector<stack_trace::Frame>& frames) {
  Value out = Value::array();
  // The frames come innermost first (crash_frames begins at the failing address), so walking them
  // backwards puts the failing frame last.
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    // The address as prefixed hex: 4096 becomes "0x1000".
    Value frame{{"instruction_addr", fmt::format("{:#x}", f->address)}};
    if (!f->function.empty()) frame["function"] = f->function;
    if (!f->module.empty()) frame["package"] = f->module;
    // A line number is only sent together with a file name.
    if (!f->file.empty()) {
      frame["filename"] = f->file;
      frame["lineno"] = f->line;
    }
    out.push_back(std::move(frame));
  }
  return Value{{"frames", std::move(out)}};
}

// The handler's own frames and the signal return lie above the failing instruction: the trace
// starts there.
std::vector<std::uintptr_t> crash_frames(const crash_capture::CrashRecord& record) {
  const auto& a = record.addresses;
  // When the failing address is among the captured ones, the trace is the tail starting at it:
  // [h1, h2, pc, f1] gives [pc, f1].
  auto at = std::find(a.begin(), a.end(), record.pc);
  if (at != a.end()) return {at, a.end()};
  // Otherwise the failing address goes first and the first two captured addresses are skipped:
  // [h1, h2, f1, f2] gives [pc, f1, f2], and two or fewer give [pc] alone.
  std::vector<std::uintptr_t> out{record.pc};
  if (a.size() > 2) out.insert(out.end(), a.begin() + 2, a.end());
  return out;
}

std::atomic<std::shared_ptr<ErrorReporter>>& process_cell() {
  // Allocated once and never deleted, so the cell stays usable while other static objects are
  // destroyed at exit.
  static auto* cell = new std::atomic<std::shared_ptr<ErrorReporter>>();
  return *cell;
}

}  // namespace

ErrorReportingSettings build_settings() {
  // The report address comes from a build-time definition; the release names the agent and its
  // version, and the environment is fixed.
  return {TARNWICK_ERROR_REPORT_DSN, "qev-agent@" + std::string(kZeruzVersion), "production"};
}

std::expected<double, std::string> parse_sample_rate(std::string_view text) {
  const auto fail = [&] { return std::unexpected(fmt::format("not a sample rate from 0 to 1: '{}'", text)); };
  // Only digits and dots pass, which rules out the signs, exponents, spaces, "inf" and "nan" that
  // from_chars could otherwise read.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return fail();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and lie in [0, 1]: "0.25" gives 0.25, while "1.2.3" stops
  // early, "." does not parse and "1.5" is out of range.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0.0 || value > 1.0) return fail();
  return value;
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
  // The rest has the shape key "@" host[:port] "/" project, so "abc@h:8443/17" gives key abc,
  // host_port h:8443 and project 17.
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  // The '@' must come before the first '/', so an '@' inside the path is not taken as the end of
  // the key.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return fail();
  dsn.public_key = std::string(rest.substr(0, at));
  dsn.host_port = std::string(rest.substr(at + 1, slash - at - 1));
  dsn.project_id = std::string(rest.substr(slash + 1));
  // The project is everything after the first '/' and must be all digits, so a trailing slash or a
  // longer path fails.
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
      // A URL ends at whitespace, a quote, an angle bracket, a backtick or the end of the text.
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
  // This is a case-insensitive substring match, so it is broad: "AccessToken", "api_key" and also
  // "keyboard" all count as secret.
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
// Getters return copies taken under the lock, so a payload built from them does not change with
// later setters.
std::map<std::string, std::string> Scope::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}
std::optional<std::string> Scope::user_id() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

EnvelopeTransport curl_transport(TransportLimits limits) {
  return [limits](const std::string& url, const std::string& auth, const std::string& body) -> std::expected<long, std::string> {
    // Both deadlines count from the call's start, so time spent connecting is part of the total.
    const auto started = tarnwick::net::Clock::now();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl reads the body from this buffer during the transfer without copying it; the buffer
    // lasts because the call returns only after the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The response body is discarded; the callback reports every byte as taken, since a smaller
    // count would abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode rc = tarnwick::net::perform_within(
        curl, url, {.total = started + limits.total, .connect = started + limits.connect, .stop = nullptr});
    // The status is read before cleanup; any HTTP status, even an error one, is returned as a
    // success for the caller to judge.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return status;
  };
}

// The sending thread starts inside the constructor and waits on wake_ until something is queued or
// stop_ is set.
ErrorReporter::ErrorReporter(ErrorReportingSettings settings, Dsn dsn, const tarnwick::utils::WallClock& clock,
                             EnvelopeTransport transport, tarnwick::utils::RandomSource& chance)
    : settings_(std::move(settings)),
      dsn_(std::move(dsn)),
      clock_(&clock),
      transport_(std::move(transport)),
      cache_(clock),
      traces_(settings_.traces_sample_rate, clock, chance),
      thread_([this] { run(); }) {}

ErrorReporter::~ErrorReporter() {
  {
    std::lock_guard lock(mutex_);
    // Setting stop_ under the lock makes later enqueues fail; the thread keeps sending what is
    // queued for up to kShutdownTimeout, and join also waits out a send in progress.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ErrorReporter::before_send(const event_cache::ReportEvent& key) {
  // Callers call forget whenever the report does not go out after all, so a later report of the
  // same kind is not held back by this one.
  if (cache_.seen_today(key)) {
    tarnwick::log::debug(kFilterTarget, "Event has been seen today, skipping sending to Sentry");
    return false;
  }
  tarnwick::log::debug(kFilterTarget, "Event has not been seen today, sending to Sentry");
  return true;
}

bool ErrorReporter::enqueue(Pending pending) {
  {
    std::lock_guard lock(mutex_);
    // Refuses once stop_ is set or kQueueCapacity items are waiting; queued_ counts accepted items
    // for flush.
    if (queue_.size() >= kQueueCapacity || stop_) return false;
    queue_.push_back(std::move(pending));
    ++queued_;
  }
  wake_.notify_one();
  return true;
}

void ErrorReporter::capture(const tarnwick::log::Event& event) {
  // Info and warn only extend the trail, with the oldest crumb dropped beyond kBreadcrumbsKept;
  // trace and debug stop at the next check.
  if (event.level == Level::Info || event.level == Level::Warn) {
    std::lock_guard lock(crumbs_mutex_);
    breadcrumbs_.push_back({timestamp(clock_->now()), event.level == Level::Warn ? "warning" : "info", event.target,
                            kept_message(event.message), event.fields});
    while (breadcrumbs_.size() > kBreadcrumbsKept) breadcrumbs_.pop_front();
    return;
  }
  if (event.level != Level::Error) return;
  // A report is keyed on, and carries, the message as kept: two that differ only past the cut are one.
  const std::string message = kept_message(event.message);
  if (!before_send(report_event(event.target, message))) return;
  // Only the addresses are taken here, on the thread that logged; naming them is the sender's work.
  auto addresses = stack_trace::capture();
  std::vector<Breadcrumb> crumbs;
  {
    std::lock_guard lock(crumbs_mutex_);
    crumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
  }
  Pending pending;
  pending.key = report_event(event.target, message);
  pending.payload = payload(event, message, crumbs, new_event_id());
  // When traces_ has a current context, the report is linked to it by trace and span id.
  if (auto trace = traces_.current()) {
    pending.payload["contexts"]["trace"] = Value{{"trace_id", trace->trace_id}, {"span_id", trace->span_id}};
  }
  pending.addresses = std::move(addresses);
  if (!enqueue(std::move(pending))) cache_.forget(report_event(event.target, message));  // dropped, not reported
}

void ErrorReporter::span_entered(const tarnwick::log::SpanInfo& span) { traces_.entered(span); }

void ErrorReporter::span_exited(const tarnwick::log::SpanInfo& span) {
  // Only an exit that completes a transaction yields something to send; other exits return here.
  auto tx = traces_.exited(span);
  if (!tx) return;
  Pending pending;
  // With daily false, a failed send forgets no cache entry.
  pending.daily = false;
  pending.item_type = "transaction";
  pending.payload = transaction_payload(*tx);
  enqueue(std::move(pending));  // a full queue drops the trace: reports come first
}

Value ErrorReporter::transaction_payload(const performance_traces::Transaction& tx) const {
  // The transaction's timestamp is its end; each span repeats the trace id and carries its
  // parent's span id, and every status is "ok".
  Value payload = scoped_payload(tx.end, new_event_id());
  payload["type"] = "transaction";
  payload["transaction"] = tx.name;
  payload["start_timestamp"] = timestamp(tx.start);
  payload["contexts"]["trace"] = Value{{"trace_id", tx.context.trace_id},
                                       {"span_id", tx.context.span_id},
                                       {"op", tx.name},
                                       {"origin", tx.target},
                                       {"status", "ok"},
                                       {"data", sanitized_fields(tx.fields)}};
  Value spans = Value::array();
  for (const auto& s : tx.spans) {
    spans.push_back(Value{{"span_id", s.span_id},
                          {"parent_span_id", s.parent_span_id},
                          {"trace_id", tx.context.trace_id},
                          {"op", s.name},
                          {"origin", s.target},
                          {"start_timestamp", timestamp(s.start)},
                          {"timestamp", timestamp(s.end)},
                          {"status", "ok"},
                          {"data", sanitized_fields(s.fields)}});
  }
  payload["spans"] = std::move(spans);
  return payload;
}

std::size_t ErrorReporter::report_crashes(const std::filesystem::path& dir) {
  std::size_t queued = 0;
  // Returns how many records were queued; each record moves into its Pending, so its file is
  // deleted only after a successful send.
  for (auto& record : crash_capture::pending(dir)) {
    Pending pending;
    // A crash report has no logger and no message: it is keyed on its exception's value.
    pending.key.exception_values.push_back(record.message.empty() ? crash_capture::signal_description(record.signal)
                                                                  : record.message);
    if (!before_send(pending.key)) {
      std::error_code ec;
      std::filesystem::remove(record.file, ec);  // the same crash was already reported today
      continue;
    }
    pending.payload = crash_payload(record, new_event_id());
    pending.crash = std::move(record);
    if (!enqueue(std::move(pending))) break;  // the rest wait for the next start
    ++queued;
  }
  return queued;
}

// Fields common to reports and transactions; the tags and user are read from scope_ at this
// moment, and the user is included only when one was set.
Value ErrorReporter::scoped_payload(std::chrono::system_clock::time_point when, const std::string& event_id) const {
  Value payload = Value::object();
  payload["event_id"] = event_id;
  payload["timestamp"] = timestamp(when);
  payload["platform"] = "native";
  payload["release"] = settings_.release;
  payload["environment"] = settings_.environment;
  payload["tags"] = Value(scope_.tags());
  if (auto user = scope_.user_id()) payload["user"] = Value{{"id", *user}};
  payload["contexts"] = Value{{"os", {{"name", "Linux"}}}};
  return payload;
}

Value ErrorReporter::crash_payload(const crash_capture::CrashRecord& record, const std::string& event_id) const {
  Value payload = scoped_payload(record.when, event_id);
  // The exception's type falls back to the signal's name and its value to the signal's
  // description; its stack trace is added later by attach_stack on the sender thread.
  payload["level"] = "fatal";
  Value exception{{"type", record.exception_type.empty() ? crash_capture::signal_name(record.signal) : record.exception_type},
                  {"value", strip_queries(record.message.empty() ? crash_capture::signal_description(record.signal)
                                                                 : record.message)},
                  {"mechanism",
                   {{"type", "signalhandler"},
                    {"handled", false},
                    {"meta", {{"signal", {{"number", record.signal}, {"name", crash_capture::signal_name(record.signal)}}}}}}}};
  payload["exception"] = Value{{"values", Value::array({std::move(exception)})}};
  return payload;
}

Value ErrorReporter::payload(const tarnwick::log::Event& event, const std::string& message,
                             const std::vector<Breadcrumb>& breadcrumbs, const std::string& event_id) const {
  // The report's time is when capture built it; the message and every breadcrumb text lose URL
  // queries here, and the fields are filtered by name.
  Value payload = scoped_payload(clock_->now(), event_id);
  payload["level"] = "error";
  payload["logger"] = event.target;
  payload["message"] = Value{{"formatted", strip_queries(message)}};
  payload["extra"] = sanitized_fields(event.fields);
  Value crumbs = Value::array();
  for (const auto& b : breadcrumbs) {
    crumbs.push_back(Value{{"timestamp", b.timestamp},
                           {"level", b.level},
                           {"category", b.category},
                           {"message", strip_queries(b.message)},
                           {"data", sanitized_fields(b.data)}});
  }
  payload["breadcrumbs"] = Value{{"values", std::move(crumbs)}};
  return payload;
}

std::string ErrorReporter::envelope_text(const Value& payload, std::string_view item_type) const {
  // Three newline-ended JSON lines: the envelope header with event id and send time, the item
  // header whose length is the body's byte count (a 120-byte body gives 120), then the body.
  const std::string body = tarnwick::json::to_text(payload);
  const std::string header =
      tarnwick::json::to_text(Value{{"event_id", payload["event_id"]}, {"sent_at", timestamp(clock_->now())}});
  const std::string item = tarnwick::json::to_text(Value{{"type", item_type}, {"length", body.size()}});
  std::string text = header;
  text.append("\n").append(item).append("\n").append(body).append("\n");
  return text;
}

void ErrorReporter::attach_stack(Pending& pending) const {
  // Runs on the sender thread. A crash is named against the memory maps saved with its record,
  // since its addresses belong to the process that crashed, and the trace goes on the first
  // exception.
  if (pending.crash) {
    const auto& c = *pending.crash;
    auto frames = stack_trace::symbolize(crash_frames(c), c.maps, true);
    pending.payload["exception"]["values"][0]["stacktrace"] = stack_value(frames);
  } else if (!pending.addresses.empty()) {
    // An error's addresses are named against this process's maps, and the reporting and logging
    // frames at the innermost end are dropped.
    auto frames = stack_trace::symbolize(pending.addresses, stack_trace::self_maps());
    stack_trace::drop_innermost(frames, kMachineryPrefixes);
    pending.payload["threads"] =
        Value{{"values", Value::array({Value{{"current", true}, {"crashed", false}, {"stacktrace", stack_value(frames)}}})}};
  }
}

void ErrorReporter::flush() {
  std::unique_lock lock(mutex_);
  // Waits only for items accepted before the call; handled_ counts every item taken, whether sent
  // or failed.
  const auto target = queued_;
  drained_.wait(lock, [&] { return handled_ >= target; });
}

void ErrorReporter::run() {
  // The auth header and address are built once for the thread's life.
  const std::string auth = "Sentry sentry_version=7, sentry_client=qev-agent/" + std::string(kZeruzVersion) +
                           ", sentry_key=" + dsn_.public_key;
  const std::string url = dsn_.envelope_url();
  std::optional<std::chrono::steady_clock::time_point> give_up;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // The shutdown deadline is fixed on the first wake after stop_ is set.
    if (stop_ && !give_up) give_up = std::chrono::steady_clock::now() + kShutdownTimeout;
    // Past the deadline the loop returns with items still queued; while not stopping, an empty
    // queue just waits again.
    if (queue_.empty() || (give_up && std::chrono::steady_clock::now() >= *give_up)) {
      if (stop_) return;
      continue;
    }
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while naming the stack and sending, so enqueue is not held up by a slow
    // transfer.
    lock.unlock();
    attach_stack(next);
    auto sent = transport_(url, auth, envelope_text(next.payload, next.item_type));
    // Only a 2xx status counts as sent; a transport failure and any other status are both
    // failures.
    if (!sent || *sent < 200 || *sent >= 300) {
      // Not reported after all: a later report of the same kind may go out today, and a crash's
      // record stays for the next start.
      if (next.daily) cache_.forget(next.key);
      tarnwick::log::warn(kOwnTarget, "Failed to send an error report",
                          {{"err", sent ? "HTTP status " + std::to_string(*sent) : sent.error()}});
    } else if (next.crash) {
      std::error_code ec;
      std::filesystem::remove(next.crash->file, ec);
    }
    lock.lock();
    // Counted whether sent or not, so flush returns after failures too.
    ++handled_;
    drained_.notify_all();
  }
}

bool ErrorReportingSink::enabled(tarnwick::log::Level level, std::string_view target) const {
  // Accepts info and above, except targets under the reporter's own prefix, so its send failures
  // never become breadcrumbs or reports of their own.
  return level >= Level::Info && !target.starts_with(kOwnTarget);
}

void configure_error_scope(Scope& scope, const std::string& device_uid, const StoredDeviceReader& read_stored_device) {
  scope.set_tag("device_uid", device_uid);
  scope.set_user_id(device_uid);
  // The stored-device reader is optional; with no reader, or no stored device, only the device uid
  // is set.
  if (!read_stored_device) return;
  if (auto device = read_stored_device()) {
    scope.set_tag("customer_uid", device->customer_uid);
    scope.set_tag("sensor_gateway_url", device->sensor_gateway_url);
  }
}

void update_error_scope(const std::string& customer_uid, const std::string& gateway_url) {
  // Does nothing until a process reporter has been set.
  if (auto reporter = process_reporter()) {
    reporter->scope().set_tag("customer_uid", customer_uid);
    reporter->scope().set_tag("sensor_gateway_url", gateway_url);
  }
}

// The atomic shared_ptr lets any thread swap or read the reporter; a loaded pointer keeps that
// reporter alive while it is in use.
void set_process_reporter(std::shared_ptr<ErrorReporter> reporter) { process_cell().store(std::move(reporter)); }
std::shared_ptr<ErrorReporter> process_reporter() { return process_cell().load(); }

}  // namespace tarnwick_desktop::logging::error_reporting
