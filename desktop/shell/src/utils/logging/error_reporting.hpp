// Error reports: every error event of the process becomes a report to the error-reporting
// service, each distinct one at most once per UTC day; warn and info events become breadcrumbs
// sent with the next report. Reports are envelopes posted by a thread of their own from a bounded
// queue, so logging never waits on the network. Query strings and secret-named fields are removed
// before anything leaves the machine. Without a report address nothing is reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/src/utils/logging/crash_capture.hpp"
#include "desktop/shell/src/utils/logging/event_cache.hpp"
#include "desktop/shell/src/utils/logging/performance_traces.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick_desktop::logging::error_reporting {

inline constexpr std::size_t kBreadcrumbsKept = 100;
// The longest message a breadcrumb or an error report keeps; a longer one is cut there and ends
// with `kMessageCutMarker`, so that the kept breadcrumbs cost at most about 100 times this, and
// each report waiting to be sent and each report's key in the daily filter about this.
inline constexpr std::size_t kMessageBytesKept = 16u * 1024u;
inline constexpr std::string_view kMessageCutMarker = tarnwick::utils::kCutMarker;
inline constexpr std::size_t kQueueCapacity = 100;

struct ErrorReportingSettings {
  std::string dsn;  // build setting; empty disables reporting
  std::string release;
  std::string environment = "production";
  // The share of traces sent as performance traces (TARNWICK_TRACES_SAMPLE_RATE): 0 sends none.
  double traces_sample_rate = 0.0;
};
// A sample rate as a setting gives it: a decimal number from 0 to 1.
std::expected<double, std::string> parse_sample_rate(std::string_view text);
// The build's report address, "qev-agent@1.42.0", "production".
ErrorReportingSettings build_settings();

// "https://<public key>@<host>[:port]/<project id>".
struct Dsn {
  std::string scheme, public_key, host_port, project_id;
  std::string envelope_url() const;  // <scheme>://<host>/api/<project>/envelope/
};
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

// What leaves the machine: a URL's query and fragment cut off ("https://h/p?x" -> "https://h/p"),
// and the values of fields whose names speak of a secret replaced by "[Filtered]".
std::string strip_queries(std::string_view text);
bool is_secret_name(std::string_view name);

struct Breadcrumb {
  std::string timestamp;
  std::string level;  // "info", "warning"
  std::string category;
  std::string message;
  tarnwick::log::Fields data;
};

// Tags and user attached to every report; process-wide, guarded.
class Scope {
 public:
  void set_tag(const std::string& name, std::string value);
  void set_user_id(std::string id);
  std::map<std::string, std::string> tags() const;
  std::optional<std::string> user_id() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tags_;
  std::optional<std::string> user_id_;
};

// Posts one envelope; the HTTP status, or the transport's failure text.
using EnvelopeTransport = std::function<std::expected<long, std::string>(const std::string& url,
                                                                        const std::string& auth_header,
                                                                        const std::string& body)>;
// How long one post may take: to connect (name resolution included), and in all.
struct TransportLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};
EnvelopeTransport curl_transport(TransportLimits limits = {});

class ErrorReporter {
 public:
  ErrorReporter(ErrorReportingSettings settings, Dsn dsn, const tarnwick::utils::WallClock& clock,
                EnvelopeTransport transport = curl_transport(),
                tarnwick::utils::RandomSource& chance = tarnwick::utils::system_random());
  ~ErrorReporter();  // sends what is queued, for at most two seconds, then stops
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  Scope& scope() { return scope_; }
  // An event from the log facade: error becomes a report, warn and info a breadcrumb.
  void capture(const tarnwick::log::Event& event);
  // Spans of the calling thread, followed as performance traces; a recorded trace is sent when
  // its outermost span closes.
  void span_entered(const tarnwick::log::SpanInfo& span);
  void span_exited(const tarnwick::log::SpanInfo& span);
  // Blocks until every report queued so far has been handled (tests).
  void flush();

  // Queues a report of each crash recorded in `dir` by an earlier run; a record is removed once
  // its report is sent (or when the same crash was already reported today) and kept otherwise.
  // Returns how many were queued.
  std::size_t report_crashes(const std::filesystem::path& dir);

 private:
  struct Pending {
    event_cache::ReportEvent key;  // what the daily filter keyed it on
    bool daily = true;            // false for what the daily filter does not see (traces)
    tarnwick::json::Value payload;
    std::string item_type = "event";
    std::vector<std::uintptr_t> addresses;  // where an error event was logged
    std::optional<crash_capture::CrashRecord> crash;
  };
  void run();
  bool enqueue(Pending pending);
  // Sees each distinct report once a day; logs what it decides.
  bool before_send(const event_cache::ReportEvent& key);
  tarnwick::json::Value scoped_payload(std::chrono::system_clock::time_point when, const std::string& event_id) const;
  // `message`: the event's message as the report keeps it.
  tarnwick::json::Value payload(const tarnwick::log::Event& event, const std::string& message,
                                const std::vector<Breadcrumb>& breadcrumbs, const std::string& event_id) const;
  tarnwick::json::Value transaction_payload(const performance_traces::Transaction& tx) const;
  tarnwick::json::Value crash_payload(const crash_capture::CrashRecord& record, const std::string& event_id) const;
  // Names the report's frames; on the sending thread, as that takes a while.
  void attach_stack(Pending& pending) const;
  std::string envelope_text(const tarnwick::json::Value& payload, std::string_view item_type) const;

  ErrorReportingSettings settings_;
  Dsn dsn_;
  const tarnwick::utils::WallClock* clock_;
  EnvelopeTransport transport_;
  Scope scope_;
  event_cache::EventCache cache_;
  performance_traces::TraceRecorder traces_;
  std::mutex crumbs_mutex_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<Pending> queue_;
  std::uint64_t queued_ = 0, handled_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The reporter as a log output: it sees every event at info and above, whatever the other
// outputs' filters, except its own module's (its failures never become reports), and every span.
class ErrorReportingSink final : public tarnwick::log::Sink, public tarnwick::log::SpanObserver {
 public:
  explicit ErrorReportingSink(std::shared_ptr<ErrorReporter> reporter) : reporter_(std::move(reporter)) {}
  bool enabled(tarnwick::log::Level level, std::string_view target) const override;
  void write(const tarnwick::log::Event& event) override { reporter_->capture(event); }
  void span_entered(const tarnwick::log::SpanInfo& span) override { reporter_->span_entered(span); }
  void span_exited(const tarnwick::log::SpanInfo& span) override { reporter_->span_exited(span); }

 private:
  std::shared_ptr<ErrorReporter> reporter_;
};

// The stored provisioned device's identifiers that reports carry.
struct StoredDeviceIds {
  std::string customer_uid;  // UUID text
  std::string sensor_gateway_url;
};
// Reads the stored provisioned device: none when no device is stored or it cannot be read.
using StoredDeviceReader = std::function<std::optional<StoredDeviceIds>()>;

// Sets "device_uid" and the user id, and, when `read_stored_device` finds a stored device,
// "customer_uid" and "sensor_gateway_url". Without a device nothing more is set or logged.
void configure_error_scope(Scope& scope, const std::string& device_uid,
                           const StoredDeviceReader& read_stored_device = {});
// Sets "customer_uid" and "sensor_gateway_url" of the process's reporter, as received.
void update_error_scope(const std::string& customer_uid, const std::string& gateway_url);
// The process's reporter, once logging has started with a report address.
void set_process_reporter(std::shared_ptr<ErrorReporter> reporter);
std::shared_ptr<ErrorReporter> process_reporter();

}  // namespace tarnwick_desktop::logging::error_reporting
