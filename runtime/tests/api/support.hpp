// Shared by the backend client's tests: a Head double that records its calls, and a way to run a
// coroutine to completion on a small pool.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/src/utils/api/head_calls.hpp"

namespace tarnwick::testing {

class RecordingHead : public utils::api::HeadCalls {
 public:
  asio::awaitable<void> create_gateway_unreachable() override { add("CreateError(7)"); co_return; }
  asio::awaitable<void> clear_gateway_unreachable() override { add("ClearError(7)"); co_return; }
  asio::awaitable<void> delete_provisioned_device() override { add("DeleteProvisionedDevice"); co_return; }
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard l(m_);
    calls_.clear();
  }

 private:
  void add(std::string c) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(c));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

}  // namespace tarnwick::testing
