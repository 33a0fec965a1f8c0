/*
 * Builds the agent's self-report events and serializes them to JSON, stamping each with the
 * injected clock's time as an RFC 3339 UTC string. Each of the three factory functions picks the
 * event code, a fixed message and the matching detail alternative. serialize writes the code,
 * timestamp and message, then uses std::visit with DetailWriter to nest the detail under a key
 * named after its alternative.
 */
#include "runtime/src/models/upload_event.hpp"

#include <fmt/format.h>

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::entity_uploader::events {

std::string_view to_text(ZeruzEventCode code) {
  switch (code) {
    case ZeruzEventCode::WorkstationZeruzAppResourceUtilization: return "WORKSTATION_ZERUZ_APP_RESOURCE_UTILIZATION";
    case ZeruzEventCode::WorkstationZeruzAppVersionInformation: return "WORKSTATION_ZERUZ_APP_VERSION_INFORMATION";
    case ZeruzEventCode::WorkstationZeruzLogUpload: return "WORKSTATION_ZERUZ_LOG_UPLOAD";
  }
  // Reached only for a value outside the enumerators, which gives an empty code text.
  return "";
}

std::string rfc3339_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch());
  // floor rounds toward negative infinity, so times before 1970 still give a valid date and a
  // non-negative time of day.
  auto day = floor<days>(ns);
  const year_month_day date{sys_days{day}};
  auto rest = ns - day;
  const hh_mm_ss<nanoseconds> clock{rest};
  const auto fraction = clock.subseconds().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The trailing zeros pick the shortest of 3, 6 or 9 digits: 120000000 ns gives .120, 120500000
  // ns gives .120500, and 1 ns gives .000000001.
  if (fraction != 0) {
    if (fraction % 1000000 == 0) {
      out += fmt::format(".{:03}", fraction / 1000000);
    } else if (fraction % 1000 == 0) {
      out += fmt::format(".{:06}", fraction / 1000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += "+00:00";
  return out;
}

UploadEvent app_resource_utilization_event(AppResourceUtilization figures, const Clock& clock) {
  // The clock is called once per event, so tests can pass a fixed time and get a predictable
  // timestamp.
  return {ZeruzEventCode::WorkstationZeruzAppResourceUtilization, rfc3339_timestamp(clock()),
          "Resource utilization of the workstation agent", std::move(figures)};
}

UploadEvent app_version_information_event(std::string version, std::string commit_hash, const Clock& clock) {
  return {ZeruzEventCode::WorkstationZeruzAppVersionInformation, rfc3339_timestamp(clock()),
          "Application information of the workstation agent",
          AppVersionInformation{std::move(version), std::move(commit_hash)}};
}

UploadEvent log_upload_event(models::DebugLogUploadType type, std::string log_file_uid, const Clock& clock) {
  return {ZeruzEventCode::WorkstationZeruzLogUpload, rfc3339_timestamp(clock()), "Log upload metadata",
          LogUpload{std::string(models::to_text(type)), std::move(log_file_uid)}};
}

namespace {

template <class T>
void optional_integer(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) {
    // Every optional integer goes through the 64-bit writer, so the 32-bit core count widens
    // without loss. An empty optional is written as null, not left out, so every key is always
    // present.
    w.i64(*v);
  } else {
    w.null();
  }
}

struct DetailWriter {
  json::Writer& w;
  void operator()(const AppResourceUtilization& r) const {
    // The alternative's name becomes the key, so the detail reads like
    // {"AppResourceUtilization":{...}}.
    w.key("AppResourceUtilization").begin_object();
    w.key("cpu_usage");
    if (r.cpu_usage) {
      w.f32(*r.cpu_usage);  // non-finite values are written as null
    } else {
      w.null();
    }
    optional_integer(w, "memory_bytes", r.memory_bytes);
    optional_integer(w, "virtual_memory_bytes", r.virtual_memory_bytes);
    optional_integer(w, "total_read_bytes", r.total_read_bytes);
    optional_integer(w, "total_written_bytes", r.total_written_bytes);
    optional_integer(w, "accumulated_cpu_time", r.accumulated_cpu_time);
    optional_integer(w, "run_time", r.run_time);
    optional_integer(w, "system_memory_bytes", r.system_memory_bytes);
    optional_integer(w, "system_cpu_cores", r.system_cpu_cores);
    w.end_object();
  }
  void operator()(const AppVersionInformation& r) const {
    w.key("AppVersionInformation").begin_object();
    w.key("version").string(r.version);
    w.key("commit_hash").string(r.commit_hash);
    w.end_object();
  }
  void operator()(const LogUpload& r) const {
    w.key("LogUpload").begin_object();
    w.key("log_type").string(r.log_type);
    w.key("log_file_uid").string(r.log_file_uid);
    w.end_object();
  }
};

}  // namespace

std::string serialize(const UploadEvent& event) {
  json::Writer w;
  w.begin_object();
  w.key("code").string(to_text(event.code));
  w.key("timestamp").string(event.timestamp);
  w.key("message").string(event.message);
  // The detail object holds exactly one key. It is opened here and closed only after the visitor
  // has written its nested object.
  w.key("detail").begin_object();
  std::visit(DetailWriter{w}, event.detail);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace tarnwick::entity_uploader::events
