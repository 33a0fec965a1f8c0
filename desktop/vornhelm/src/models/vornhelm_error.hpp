// The one error type of the privileged service and its client. Failed operations travel as values of
// it inside replies; the client builds it for failures of the exchange itself.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace vornhelm::models {

struct VornhelmError {
  enum class Kind { UnexpectedError, OperationalError, NotInstalled, NotAllowed };
  Kind kind = Kind::UnexpectedError;
  std::string text;  // empty for NotInstalled

  static VornhelmError unexpected(std::string text) { return {Kind::UnexpectedError, std::move(text)}; }
  static VornhelmError operational(std::string text) { return {Kind::OperationalError, std::move(text)}; }
  static VornhelmError not_installed() { return {Kind::NotInstalled, {}}; }
  static VornhelmError not_allowed(std::string text) { return {Kind::NotAllowed, std::move(text)}; }

  // "Unexpected error: …", "Operational error: …", "Vornhelm is not installed", "Operation not allowed: …".
  std::string display() const;
  bool operator==(const VornhelmError&) const = default;
};

template <class T>
using VornhelmResult = std::expected<T, VornhelmError>;

// The wire form: {"UnexpectedError":"…"}, {"OperationalError":"…"}, "NotInstalled", {"NotAllowed":"…"}.
void write_error(tarnwick::json::Writer& w, const VornhelmError& e);
// Also takes {"NotInstalled":null}; the three variants with a text only as objects.
tarnwick::json::Result<VornhelmError> read_error(tarnwick::json::Deserializer& d);

}  // namespace vornhelm::models
