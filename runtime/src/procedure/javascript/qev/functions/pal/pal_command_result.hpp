// The outcome of one `_tarnwickCallPal` call as the script receives it, and the builders of its
// failure forms. Every outcome once the command is known, failures included, reaches the script
// as one of these, so that a script can always read `success` and branch on it.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "rpc/src/codec.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

struct PalCommandResult {
  bool success = false;
  std::string response;  // the reply's Protocol Buffers bytes; empty on failure
  std::string error_message;

  bool operator==(const PalCommandResult&) const = default;

  // {"success":..,"response":[b,..],"error_message":".."}, compact, keys in this order.
  std::string to_json() const;
  // At least the length of `to_json()`, found without writing it.
  std::size_t json_size_bound() const;
};

PalCommandResult pal_result_from_reply_bytes(std::string bytes);
PalCommandResult pal_result_from_error(const TarnwickError& error);
PalCommandResult pal_result_from_status(const grpc::Status& status);
PalCommandResult pal_result_from_decode_error(const tarnwick_rpc::DecodeError& error);
PalCommandResult pal_result_from_message(std::string text);

// "code: '<description>'" and, when the status has a message, ", message: \"<escaped>\"".
std::string status_text(const grpc::Status& status);

// A text as it stands inside the quotes of the status text: NUL, tab, line feed and carriage
// return as \0 \t \n \r, quote and backslash escaped, other unprintable and combining characters
// as \u{hex}. Bytes that are not UTF-8 are shown as U+FFFD.
std::string escape_status_message(std::string_view text);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
