#include "desktop/shell/src/shell/bridge/bridge_host.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

#include "desktop/shell/src/utils/config/base64.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell::bridge {
namespace {

constexpr std::string_view bridge_log_target = "tarnwick_desktop::shell::bridge";
// Larger than any screen; a page asking for more is refused rather than trusted.
constexpr double bridge_max_window_side = 16384;

std::optional<std::string> bridge_text_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<long long> bridge_id_arg(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find("id");
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<long long>();
}

}  // namespace

BridgeHost::BridgeHost(BridgeScope scope, BridgeFacilities facilities)
    : scope_(std::move(scope)), facilities_(std::move(facilities)) {}

std::string BridgeHost::ok_envelope(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope;
  envelope["ok"] = value;
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string BridgeHost::err_envelope(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope;
  envelope["err"] = value;
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void BridgeHost::handle(std::string_view window, std::string_view origin, std::string_view message_json, Reply reply) {
  nlohmann::json message = nlohmann::json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("call") || !message["call"].is_string()) {
    reply(err_envelope("malformed bridge message"));
    return;
  }
  const std::string call = message["call"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json();

  // The argument the scope rules look at.
  std::optional<std::string> argument;
  if (call == "fs.readFile" || call == "path.resolveResource") argument = bridge_text_arg(args, "path");
  if (call == "shell.open") argument = bridge_text_arg(args, "url");
  if (auto admitted = check_call(scope_, window, origin, call, argument); !admitted) {
    tarnwick::log::warn(bridge_log_target, "Bridge call refused", {{"window", std::string(window)}, {"call", call}});
    reply(err_envelope(admitted.error()));
    return;
  }

  if (call.find('.') == std::string::npos) {
    if (!facilities_.invoke) {
      reply(err_envelope("Command " + call + " not found"));
      return;
    }
    facilities_.invoke(Invocation{call, std::move(args), [reply](InvocationResult result) {
                                    if (result) {
                                      reply(ok_envelope(*result));
                                    } else {
                                      reply(err_envelope(result.error()));
                                    }
                                  }});
    return;
  }
  bool failed = false;
  nlohmann::ordered_json value = run_facility(window, call, args, failed);
  reply(failed ? err_envelope(value) : ok_envelope(value));
}

nlohmann::ordered_json BridgeHost::run_facility(std::string_view window, std::string_view call, const nlohmann::json& args,
                                                bool& failed) {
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
    std::lock_guard lock(mutex_);
    listeners_[std::string(window)][*id] = *event;
    return *id;
  }
  if (call == "event.unlisten") {
    auto id = bridge_id_arg(args);
    if (!id) return fail(bad_args);
    std::lock_guard lock(mutex_);
    if (auto found = listeners_.find(window); found != listeners_.end()) found->second.erase(*id);
    return nullptr;
  }
  if (call == "event.emit") {
    auto event = bridge_text_arg(args, "event");
    if (!event) return fail(bad_args);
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
    auto path = readable_file(scope_, *bridge_text_arg(args, "path"));
    if (!path) return fail(refusal(call, window));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("failed to read " + path->string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("failed to read " + path->string());
    return tarnwick_desktop::base64::encode(bytes);
  }
  if (call == "shell.open") {
    if (!facilities_.open_address) return fail("no default handler");
    auto opened = facilities_.open_address(*bridge_text_arg(args, "url"));
    if (!opened) return fail(opened.error());
    return nullptr;
  }
  return fail(refusal(call, window));
}

bool BridgeHost::listens(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(window);
  if (found == listeners_.end()) return false;
  for (const auto& [id, name] : found->second)
    if (name == event) return true;
  return false;
}

void BridgeHost::forget_page(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (auto found = listeners_.find(window); found != listeners_.end()) listeners_.erase(found);
}

}  // namespace tarnwick_desktop::shell::bridge
