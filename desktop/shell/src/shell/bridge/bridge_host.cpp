/*
 * Admits and runs one bridge message from a page and answers it with a JSON envelope, {"ok":
 * value} or {"err": reason}. handle parses the text within size and depth limits, takes its "call"
 * and "args", and passes the call and its path or url argument to check_call. It then sends a name
 * without a dot to the program's invoke facility and runs any dotted name in run_facility. A
 * shared flag lets only the first answer through, even when a command replies late or something
 * throws. The per-window listener table that event.listen fills, listens reads and forget_page
 * clears is guarded by mutex_.
 */
#include "desktop/shell/src/shell/bridge/bridge_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <utility>

#include "desktop/shell/src/utils/config/base64.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell::bridge {
namespace {

constexpr std::string_view bridge_log_target = "tarnwick_desktop::shell::bridge";
// Larger than any screen; a page asking for more is refused rather than trusted.
constexpr double bridge_max_window_side = 16384;

// Yields nothing when the args are not an object or the member is missing or not a JSON string, so
// callers need no type checks of their own.
std::optional<std::string> bridge_text_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON integer counts: an id sent as 3.0 or "3" is refused as bad arguments.
std::optional<long long> bridge_id_arg(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find("id");
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<long long>();
}

// The bytes of an opened file, never more than kReadFileMaxBytes: a file that grew past the bound
// since it was opened is too large.
std::expected<std::string, ResourceFileFault> bridge_read_bounded(const ResourceFile& file) {
  constexpr auto limit = static_cast<std::size_t>(kReadFileMaxBytes);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file.size()));
  char buffer[64 * 1024];
  for (;;) {
    // At most one byte past the bound is asked for, to tell a file that grew from one that ends there.
    const ssize_t got = ::read(file.fd(), buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
    // Example with a limit of 10: after 10 bytes the next read asks for 1 more, and getting it
    // means the file grew past the bound. bytes.size() never exceeds the limit at the top of the
    // loop, so each request is at least one byte.
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.size() > limit) return std::unexpected(ResourceFileFault::TooLarge);
    } else if (got == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::unexpected(ResourceFileFault::Unreadable);
    }
  }
}

}  // namespace

std::optional<nlohmann::json> parse_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMaxMessageBytes) return std::nullopt;
  // The parser keeps its own stack, so it reads any depth; told here to build nothing below the
  // limit, it holds no deeper value either, and the flag says the message went past it.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t within_limit = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                                                     nlohmann::json&) {
    if (event != nlohmann::json::parse_event_t::object_start && event != nlohmann::json::parse_event_t::array_start)
      return true;
    // `depth` counts the containers around the one that starts.
    if (depth < kBridgeMaxNesting) return true;
    too_deep = true;
    return false;
  };
  // With exceptions off, a syntax error gives a discarded value instead of throwing, so both kinds
  // of failure end as nothing.
  nlohmann::json parsed = nlohmann::json::parse(text, within_limit, false);
  if (too_deep || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

BridgeHost::BridgeHost(BridgeScope scope, BridgeFacilities facilities)
    : scope_(std::move(scope)), facilities_(std::move(facilities)) {}

std::string BridgeHost::ok_envelope(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope;
  envelope["ok"] = value;
  // Compact output; non-ASCII is written as UTF-8, and invalid UTF-8 in a string is replaced
  // rather than making dump throw.
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string BridgeHost::err_envelope(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope;
  envelope["err"] = value;
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void BridgeHost::handle(std::string_view window, std::string_view origin, std::string_view message_json, Reply reply) {
  std::optional<nlohmann::json> message = parse_bridge_message(message_json);
  const nlohmann::json* call_member = nullptr;
  // A message that failed to parse, is not an object, or lacks a string "call" gets one fixed
  // error reply.
  if (message && message->is_object()) {
    if (auto found = message->find("call"); found != message->end() && found->is_string()) call_member = &*found;
  }
  if (!call_member) {
    reply(err_envelope("malformed bridge message"));
    return;
  }
  const std::string call = call_member->get<std::string>();
  nlohmann::json args;
  // Missing args stay JSON null; they are moved out because the message is not read again.
  if (auto found = message->find("args"); found != message->end()) args = std::move(*found);

  // The argument the scope rules look at.
  std::optional<std::string> argument;
  // Only these three calls give the scope rules an argument: the path or URL they would act on, or
  // nothing when it is absent or not a string.
  if (call == "fs.readFile" || call == "path.resolveResource") argument = bridge_text_arg(args, "path");
  if (call == "shell.open") argument = bridge_text_arg(args, "url");
  if (auto admitted = check_call(scope_, window, origin, call, argument); !admitted) {
    tarnwick::log::warn(bridge_log_target, "Bridge call refused", {{"window", std::string(window)}, {"call", call}});
    reply(err_envelope(admitted.error()));
    return;
  }

  // Whatever fails while the call runs is its error reply: nothing may leave the page without an
  // answer, or reach the UI toolkit's callback as an exception. A command that failed after it
  // replied keeps its reply.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  // The flag is held by a shared pointer because copies of `answer` go into the command's reply
  // callback, which may run after handle returns and on another thread; exchange lets exactly the
  // first caller through.
  auto answer = [reply = std::move(reply), replied](std::string envelope) {
    if (!replied->exchange(true)) reply(std::move(envelope));
  };
  const auto failure = [&](std::string_view what) {
    tarnwick::log::error(bridge_log_target, "Bridge call failed",
                         {{"window", std::string(window)}, {"call", call}, {"error", std::string(what)}});
    answer(err_envelope(what.empty() ? call + " failed" : call + " failed: " + std::string(what)));
  };
  try {
    // A name without a dot is one of the program's commands; dotted names are the shell's own
    // facilities.
    if (call.find('.') == std::string::npos) {
      if (!facilities_.invoke) {
        answer(err_envelope("Command " + call + " not found"));
        return;
      }
      facilities_.invoke(Invocation{call, std::move(args), [answer](InvocationResult result) {
                                      if (result) {
                                        answer(ok_envelope(*result));
                                      } else {
                                        answer(err_envelope(result.error()));
                                      }
                                    }});
      return;
    }
    bool failed = false;
    // run_facility returns either the value or the failure text and sets `failed` to choose the
    // envelope.
    nlohmann::ordered_json value = run_facility(window, call, args, failed);
    answer(failed ? err_envelope(value) : ok_envelope(value));
  } catch (const std::exception& e) {
    failure(e.what());
  } catch (...) {
    failure("");
  }
}

nlohmann::ordered_json BridgeHost::run_facility(std::string_view window, std::string_view call, const nlohmann::json& args,
                                                bool& failed) {
  // Marks the call failed and gives back the reason as a JSON string, which handle wraps in the
  // err envelope.
  const auto fail = [&](std::string why) {
    failed = true;
    return nlohmann::ordered_json(std::move(why));
  };
  const auto from_window = [&](WindowResult<void> done) -> nlohmann::ordered_json {
    if (!done) return fail(done.error());
    return nullptr;
  };
  const std::string bad_args = "invalid arguments for " + std::string(call);

  if (call == "app.getVersion") return facilities_.version;
  if (call == "window.show") return from_window(facilities_.act(window, WindowAction::Show));
  if (call == "window.hide") return from_window(facilities_.act(window, WindowAction::Hide));
  if (call == "window.setFocus") return from_window(facilities_.act(window, WindowAction::SetFocus));
  if (call == "window.setSize") {
    // Example: width 800 and height 600 pass; 0.5, 20000, a missing member or a string is refused
    // before the window is touched.
    if (!args.is_object() || !args.contains("width") || !args.contains("height") || !args["width"].is_number() ||
        !args["height"].is_number())
      return fail(bad_args);
    const double w = args["width"].get<double>();
    const double h = args["height"].get<double>();
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > bridge_max_window_side || h > bridge_max_window_side)
      return fail(bad_args);
    return from_window(facilities_.set_size(window, LogicalSize{w, h}));
  }
  if (call == "event.listen") {
    auto event = bridge_text_arg(args, "event");
    auto id = bridge_id_arg(args);
    if (!event || !id) return fail(bad_args);
    // The lock guards listeners_, which listens and forget_page read from other threads. A
    // repeated id replaces its earlier event name, and the reply echoes the id.
    std::lock_guard lock(mutex_);
    listeners_[std::string(window)][*id] = *event;
    return *id;
  }
  if (call == "event.unlisten") {
    auto id = bridge_id_arg(args);
    if (!id) return fail(bad_args);
    std::lock_guard lock(mutex_);
    // Unlistening an unknown window or id is not an error; the answer is null either way.
    if (auto found = listeners_.find(window); found != listeners_.end()) found->second.erase(*id);
    return nullptr;
  }
  if (call == "event.emit") {
    auto event = bridge_text_arg(args, "event");
    if (!event) return fail(bad_args);
    // A missing payload goes out as JSON null; with no emit facility the event is dropped yet
    // still answered with success.
    const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    if (facilities_.emit) facilities_.emit(*event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return nullptr;
  }
  if (call == "path.resolveResource") {
    auto resolved = resolve_resource(scope_, *bridge_text_arg(args, "path"));
    if (!resolved) return fail(resolved.error());
    return resolved->string();
  }
  if (call == "fs.readFile") {
    // Opened afresh: whatever stands at the path now is what the kernel resolves beneath $RESOURCE.
    const std::string path = *bridge_text_arg(args, "path");
    auto file = open_readable_file(scope_, path);
    // An open fault and a read fault share one fault type, mapped below to reply text; the bytes
    // themselves go out base64-encoded.
    auto bytes = file ? bridge_read_bounded(*file) : std::unexpected(file.error());
    if (bytes) return tarnwick_desktop::base64::encode(*bytes);
    switch (bytes.error()) {
      case ResourceFileFault::Refused: return fail(refusal(call, window));
      case ResourceFileFault::TooLarge:
        return fail(std::string(call) + " failed: " + path + " is larger than " + std::to_string(kReadFileMaxBytes) +
                    " bytes");
      case ResourceFileFault::Unreadable: break;
    }
    return fail("failed to read " + path);
  }
  if (call == "shell.open") {
    if (!facilities_.open_address) return fail("no default handler");
    auto opened = facilities_.open_address(*bridge_text_arg(args, "url"));
    if (!opened) return fail(opened.error());
    return nullptr;
  }
  // Any other dotted name fails with refusal's text for this call and window.
  return fail(refusal(call, window));
}

bool BridgeHost::listens(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(window);
  if (found == listeners_.end()) return false;
  // Several ids of one window may name the same event; any one of them is enough.
  for (const auto& [id, name] : found->second)
    if (name == event) return true;
  return false;
}

// Drops every listener id of the window at once; the next page must listen again.
void BridgeHost::forget_page(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (auto found = listeners_.find(window); found != listeners_.end()) listeners_.erase(found);
}

}  // namespace tarnwick_desktop::shell::bridge
