// The arguments of `_tarnwickCallPal` as a script passes them: a command name and a plain Array of
// byte values. Everything is checked before a promise exists, so a wrong call throws at once.
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::procedure::javascript::qev::functions::pal {

struct CallPalArguments {
  std::string command;
  std::vector<std::uint8_t> request;
};

// The arguments, or the message of the TypeError to throw.
std::expected<CallPalArguments, std::string> convert_call_pal_arguments(JSContext* ctx, int argc,
                                                                        JSValueConst* argv);

// Converts the arguments, throwing the TypeError into `ctx` on a refusal (then returns nothing).
std::optional<CallPalArguments> take_call_pal_arguments(JSContext* ctx, int argc, JSValueConst* argv);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
