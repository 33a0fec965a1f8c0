// The reply of the privileged pipe: the envelope, the operation result inside it and the values the
// ten commands answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/vornhelm/src/models/vornhelm_error.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/wipe.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vornhelm::models {

struct VornhelmResponse {
  std::string json_string;     // the operation result's JSON text
  std::string execution_logs;  // the service's log lines for this request
  bool operator==(const VornhelmResponse&) const = default;
};

struct Preferences {
  bool show_advanced_section = false;
  std::optional<std::string> custom_logo_url;
  bool operator==(const Preferences&) const = default;
};

using Bytes = std::vector<std::uint8_t>;
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// {"json_string":"…","execution_logs":"…"}
std::string write_envelope(const VornhelmResponse& response);
tarnwick::json::Result<VornhelmResponse> decode_response_envelope(std::string_view bytes);

// ---- Operation results -------------------------------------------------------------------------

// {"Ok":<value>} or {"Err":<error>}; the value writer writes one JSON value.
template <class T, class WriteValue>
std::string write_operation_result(const VornhelmResult<T>& result, WriteValue&& write_value) {
  tarnwick::json::Writer w;
  w.begin_object();
  if (result) {
    w.key("Ok");
    write_value(w, *result);
  } else {
    w.key("Err");
    write_error(w, result.error());
  }
  w.end_object();
  return w.take();
}

void write_text(tarnwick::json::Writer& w, const std::string& v);
void write_optional_text(tarnwick::json::Writer& w, const std::optional<std::string>& v);
void write_nothing(tarnwick::json::Writer& w, const Nothing&);
void write_optional_bytes(tarnwick::json::Writer& w, const std::optional<Bytes>& v);
void write_preferences(tarnwick::json::Writer& w, const Preferences& p);
void write_vantrel_value(tarnwick::json::Writer& w, const vantrel::Vantrel& v);

// The value readers of the six value kinds.
tarnwick::json::Result<Nothing> read_nothing(tarnwick::json::Deserializer& d);
tarnwick::json::Result<std::string> read_text(tarnwick::json::Deserializer& d);
tarnwick::json::Result<std::optional<std::string>> read_optional_text(tarnwick::json::Deserializer& d);
tarnwick::json::Result<std::optional<Bytes>> read_optional_bytes(tarnwick::json::Deserializer& d);
tarnwick::json::Result<Preferences> read_preferences(tarnwick::json::Deserializer& d);
tarnwick::json::Result<vantrel::Vantrel> read_vantrel_value(tarnwick::json::Deserializer& d);

// Reads {"Ok":…} with the value reader, or {"Err":…}; only whitespace may follow.
tarnwick::json::Status read_result_document(std::string_view text,
                                            tarnwick::json::FunctionRef<tarnwick::json::Status(tarnwick::json::Deserializer&)> read_ok,
                                            std::optional<VornhelmError>& err);

template <class T, class ReadValue>
tarnwick::json::Result<VornhelmResult<T>> decode_reply_result(std::string_view text, ReadValue&& read_value) {
  std::optional<T> value;
  std::optional<VornhelmError> err;
  auto st = read_result_document(
      text,
      [&](tarnwick::json::Deserializer& d) -> tarnwick::json::Status {
        auto v = read_value(d);
        if (!v) return std::unexpected(std::move(v.error()));
        value.emplace(std::move(*v));
        return {};
      },
      err);
  if (!st) {
    // A text read before the document failed (trailing characters) may be a secret.
    if constexpr (std::is_same_v<T, std::string>) {
      if (value) tarnwick::wipe(*value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (value && *value) tarnwick::wipe(**value);
    }
    return std::unexpected(std::move(st.error()));
  }
  if (err) return VornhelmResult<T>(std::unexpected(std::move(*err)));
  return VornhelmResult<T>(std::move(*value));
}

}  // namespace vornhelm::models
