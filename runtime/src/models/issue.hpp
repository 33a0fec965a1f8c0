// Issues as the backend receives them: the emitted object completed with the run's network context
// and the entity's common data, with a fresh identifier, its start time as text and its detail text
// rewritten; and the record the issue tracker keeps for an open issue.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/models/issue_json_extra.hpp"
#include "runtime/src/models/json_value.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/uuid.hpp"

namespace tarnwick::models {

// The clock and the identifier source an issue is completed with; tests pass fixed ones.
struct IssueEnvironment {
  std::function<Timestamp()> now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  UuidSource new_uuid = random_uuid_v4;
};

// Completes `issue` in place; the members of `context` and `common` are moved into it. Precedence:
// common data over network context over the script's own members.
TarnwickResult<void> to_api_json(JsonValue& context, JsonValue& common, JsonValue& issue,
                                 const IssueEnvironment& env = {});

struct EmittedIssue {
  std::string code;
  std::string network_key;
  std::optional<std::string> service;
  Uuid issue_uid;
  JsonValue issue;
  Timestamp start_time{};
  Timestamp timestamp{};
  bool seen = true;
  bool resolved = false;

  static TarnwickResult<EmittedIssue> parse(JsonValue issue);
  // What parse reads of `issue`, with the same errors, leaving `issue` (the tree) null: for a
  // caller that decides afterwards whether the tree is worth a copy.
  static TarnwickResult<EmittedIssue> parse_fields(const JsonValue& issue);
};

// Reads the issue time text "YYYY-MM-DD HH:MM:SS.ffffff" (all of it); the error is the reason.
std::expected<Timestamp, std::string> parse_issue_time(std::string_view text);

// The issue's network context as the backend's detail text carries it. Never fails: a figure that
// does not read as a number becomes the empty text.
ApiIssueJsonExtraContext api_issue_json_extra_context_from_context(const JsonValue& context);

TarnwickResult<float> parse_wifi_bit_rate(std::string_view text);
TarnwickResult<float> parse_wifi_frequency(std::string_view text);
TarnwickResult<std::int32_t> parse_wifi_signal_level(std::string_view text);

}  // namespace tarnwick::models
