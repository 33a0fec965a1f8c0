// The shell's side of the bridge, whatever shows the pages: it takes one message of a page (the
// calling window's label, the page's origin and the message's JSON text), admits or refuses it, runs
// it, and answers with an envelope. It also keeps which events each window's page listens to, so an
// event reaches only windows that asked for it. The windowed back end calls it on its UI thread;
// replies to the program's own commands may come from another thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/bridge/permissions.hpp"
#include "desktop/shell/src/shell/window.hpp"

namespace tarnwick_desktop::shell::bridge {

// The most a page's message may nest (containers inside containers, the message's own included) and
// its largest size in bytes: the pages send a few small records, and a message past either is
// refused before anything walks or copies it (copying and writing JSON recurse per level).
inline constexpr int kBridgeMaxNesting = 128;
inline constexpr std::size_t kBridgeMaxMessageBytes = 1024 * 1024;

// One message as JSON; nothing when it is not JSON, nests deeper than kBridgeMaxNesting or is larger
// than kBridgeMaxMessageBytes.
std::optional<nlohmann::json> parse_bridge_message(std::string_view text);

// What the bridge does on the shell's side; each runs on the thread that handles the message.
struct BridgeFacilities {
  std::function<void(Invocation invocation)> invoke;  // the program's commands
  std::function<void(std::string_view event, std::string_view payload_json)> emit;  // a page's event to the program
  std::function<WindowResult<void>(std::string_view window, WindowAction action)> act;
  std::function<WindowResult<void>(std::string_view window, LogicalSize size)> set_size;
  // Opens an address with the user's default handler; the error is why it could not.
  std::function<std::expected<void, std::string>(const std::string& url)> open_address;
  std::string version;
};

class BridgeHost {
 public:
  using Reply = std::function<void(std::string envelope_json)>;

  BridgeHost(BridgeScope scope, BridgeFacilities facilities);

  // Handles one message; `reply` is called exactly once (perhaps later, from another thread).
  void handle(std::string_view window, std::string_view origin, std::string_view message_json, Reply reply);

  // Whether the page of `window` listens to `event`.
  bool listens(std::string_view window, std::string_view event) const;
  // A window's page went away (navigation, reload, the window destroyed): its listeners with it.
  void forget_page(std::string_view window);

  const BridgeScope& scope() const { return scope_; }

  static std::string ok_envelope(const nlohmann::ordered_json& value);
  static std::string err_envelope(const nlohmann::ordered_json& value);

 private:
  nlohmann::ordered_json run_facility(std::string_view window, std::string_view call, const nlohmann::json& args,
                                      bool& failed);

  BridgeScope scope_;
  BridgeFacilities facilities_;
  mutable std::mutex mutex_;
  // window -> listener id -> event
  std::map<std::string, std::map<long long, std::string>, std::less<>> listeners_;
};

}  // namespace tarnwick_desktop::shell::bridge
