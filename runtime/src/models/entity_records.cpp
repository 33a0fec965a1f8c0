/*
 * Turns the metadata shared by emitted results into JSON objects, rendering timestamps through
 * serialize_timestamp. Identifiers are written in their text form, optional texts as a string or
 * null, and the timestamp as UTC text with microsecond precision. Both to_value methods only read
 * their struct and build a new object.
 */
#include "runtime/src/models/entity_records.hpp"

#include <fmt/format.h>

namespace tarnwick::models {

std::string serialize_timestamp(Timestamp when) {
  using namespace std::chrono;
  // floor rather than a cast, so times before the epoch also round down; 1500 ns becomes 1 µs and
  // prints as .000001.
  const auto micros = floor<microseconds>(when.time_since_epoch());
  // Flooring to days keeps the time-of-day part non-negative: one microsecond before the epoch
  // becomes the previous day at 23:59:59.999999.
  const auto day = floor<days>(micros);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<microseconds> clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

namespace {

// An absent text becomes JSON null rather than an empty string.
JsonValue optional_text(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(nullptr); }

}  // namespace

JsonValue EntityCommonData::to_value() const {
  JsonValue out = JsonValue::object();
  // Identifiers go out as the text from their to_string.
  out["uid"] = uid.to_string();
  out["client"] = client.to_string();
  out["device_uid"] = device_uid.to_string();
  out["succeeded"] = succeeded;
  out["completed"] = completed;
  out["service"] = optional_text(service);
  out["target"] = target;
  out["code_revision"] = code_revision;
  out["timestamp"] = serialize_timestamp(timestamp);
  return out;
}

JsonValue PathObservationData::to_value() const {
  JsonValue out = JsonValue::object();
  out["timestamp"] = serialize_timestamp(timestamp);
  out["customer_uid"] = customer_uid.to_string();
  out["network_uid"] = network_uid;
  out["global_config_metadata"] = global_config_metadata;
  out["sensor_uid"] = sensor_uid.to_string();
  out["interface_name"] = interface_name;
  out["interface_type"] = interface_type;
  out["service_uid"] = optional_text(service_uid);
  out["target_host"] = target_host;
  // test_cycle_uid is an optional Uuid, not text, so it needs its own null branch instead of
  // optional_text.
  out["test_cycle_uid"] = test_cycle_uid ? JsonValue(test_cycle_uid->to_string()) : JsonValue(nullptr);
  out["operator"] = optional_text(operator_name);
  out["operator_network_key"] = optional_text(operator_network_key);
  return out;
}

}  // namespace tarnwick::models
