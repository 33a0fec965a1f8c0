// The arguments of `_tarnwickCallPal` as a script passes them: a command name and a plain Array of
// byte values. Everything is checked before a promise exists, so a wrong call throws at once. The
// Array's length is weighed against the run's bound on request bytes before any element is read,
// and no room is reserved for elements not yet read: an Array (or a Proxy of one) claiming any
// length costs at most that bound.
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/procedure/javascript/host_call.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

struct CallPalArguments {
  std::string command;
  std::vector<std::uint8_t> request;
  // The request's share of the run's bound on request bytes (none outside an interpreter).
  std::optional<javascript::ByteShare> held;
};

// The arguments, or the message of the TypeError to throw.
std::expected<CallPalArguments, std::string> convert_call_pal_arguments(JSContext* ctx, int argc,
                                                                        JSValueConst* argv);

// Converts the arguments, throwing the TypeError into `ctx` on a refusal (then returns nothing).
std::optional<CallPalArguments> take_call_pal_arguments(JSContext* ctx, int argc, JSValueConst* argv);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
