#include "desktop/shell/src/utils/config/provisioning_token_intake.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "desktop/shell/src/utils/config/provisioning_token.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::provisioning_token {
namespace {

constexpr std::string_view token_intake_log_target = "tarnwick_desktop::utils::config::provisioning_token";

// Holds one token; the listener sends at most once per request, so a send never waits.
using TokenChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

}  // namespace

// The application keeps its "updated-token" handler for its whole life, so the handler stays
// registered and forwards to the request that is armed, if any; taking the channel out of the slot
// is what makes the listener one-shot.
struct TokenIntake::State {
  std::mutex mutex;
  std::shared_ptr<TokenChannel> armed;

  std::shared_ptr<TokenChannel> take() {
    std::lock_guard lock(mutex);
    return std::exchange(armed, nullptr);
  }
};

namespace {

void on_updated_token(const std::shared_ptr<TokenChannel>& sender, std::string_view payload_json) {
  auto payload = ProvisionTokenPayload::from_json(payload_json);
  if (!payload) {
    tarnwick::log::error(token_intake_log_target, "Failed to decode the provisioning token payload",
                         {{"error", payload.error().to_string()}});
    sender->close();
    return;
  }
  // The request may have stopped waiting; then the token is dropped here.
  sender->try_send(asio::error_code{}, std::move(payload->token));
}

}  // namespace

TokenIntake::TokenIntake(AppHandle app) : app_(std::move(app)), state_(std::make_shared<State>()) {
  app_.listen_any(std::string(kUpdatedEvent), [state = state_](std::string_view payload_json) {
    if (auto sender = state->take()) on_updated_token(sender, payload_json);
  });
}

asio::awaitable<std::optional<std::string>> TokenIntake::request_token_from_front_end() const {
  auto channel = std::make_shared<TokenChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    state_->armed = channel;
  }
  // Armed before the announcement: a front end that answers at once is still heard.
  if (!app_.emit(kRequestEvent, "null")) {
    state_->take();
    co_return std::nullopt;
  }

  asio::error_code ec;
  std::string token;
  try {
    token = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    state_->take();
    throw;
  }
  if (ec) {
    state_->take();
    if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
      throw std::system_error(ec);
    tarnwick::log::error(token_intake_log_target, "Failed to retrieve the token from the frontend",
                         {{"error", ec.message()}});
    co_return std::nullopt;
  }
  co_return token;
}

}  // namespace tarnwick_desktop::provisioning_token
