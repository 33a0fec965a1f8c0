// The desktop side of the user's provisioning token: the launcher announces that it needs one
// ("request-provisioning-token"), the window's form answers with "updated-token", and the token
// goes to the one request waiting for it.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"

namespace tarnwick_desktop::provisioning_token {

inline constexpr std::string_view kRequestEvent = "request-provisioning-token";
inline constexpr std::string_view kUpdatedEvent = "updated-token";

class TokenIntake {
 public:
  // Registers the application's "updated-token" handler; one intake per application.
  explicit TokenIntake(AppHandle app);

  // Arms a one-shot listener for the next "updated-token", then emits "request-provisioning-token"
  // (so that an answer sent at once is heard), and waits for the user without a time-out. Nothing
  // when the event cannot be emitted or the answer does not decode. One request at a time; a token
  // sent while none waits is dropped.
  asio::awaitable<std::optional<std::string>> request_token_from_front_end() const;

 private:
  struct State;
  AppHandle app_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick_desktop::provisioning_token
