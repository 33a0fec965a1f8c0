// The answers that pass between the runtime and a running procedure script: the outcome a script
// declares for its own run, and the runtime's answer to an AS-number look-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::procedure::models {

// What the script engine exposes of one script value; the script host adapts its own values.
class ScriptValueView {
 public:
  // A property's value as far as the conversion cares: a boolean, a string, or anything else.
  struct Other {};
  using Property = std::variant<Other, bool, std::string>;

  virtual ~ScriptValueView() = default;
  virtual bool is_object() const = 0;
  // The engine's name for the value's type ("undefined", "number", "string", "object", ...).
  virtual std::string type_name() const = 0;
  // Only called on objects; a missing property is Other.
  virtual Property property(std::string_view name) const = 0;
};

struct ExecutionResult {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  std::variant<Success, Failure> value;

  bool succeeded() const { return std::holds_alternative<Success>(value); }
  bool operator==(const ExecutionResult&) const = default;

  // Never fails: nothing is coerced, and an unreadable declaration is a failure with a fixed message.
  static ExecutionResult from_script_value(const ScriptValueView& value);
};

struct AsLookupResponse {
  bool success = false;
  std::optional<std::string> asn;    // with success
  std::optional<std::string> error;  // without

  std::string to_json() const;
};

}  // namespace tarnwick::procedure::models
