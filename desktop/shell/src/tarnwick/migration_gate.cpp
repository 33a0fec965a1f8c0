#include "desktop/shell/src/tarnwick/migration_gate.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace tarnwick_desktop::launcher {

// Each waiter gets a channel (never sent on) on its own executor; opening the gate closes them all. A closed
// channel answers a receive at once, so an open that comes between registering and receiving is
// never missed.
struct MigrationGate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

void MigrationGate::open() {
  std::vector<std::shared_ptr<Waiter>> released;
  {
    std::lock_guard lock(mutex_);
    if (open_) return;
    open_ = true;
    released.swap(waiters_);
  }
  for (const auto& waiter : released) waiter->channel.close();
}

bool MigrationGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

asio::awaitable<void> MigrationGate::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (open_) co_return;
    waiters_.push_back(waiter);
  }
  asio::error_code ec;
  co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    opened = open_;
    std::erase(waiters_, waiter);
  }
  if (!opened) throw std::system_error(asio::error::operation_aborted);
}

MigrationGate& migration_gate() {
  static MigrationGate gate;
  return gate;
}

}  // namespace tarnwick_desktop::launcher
