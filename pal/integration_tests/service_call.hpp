// Calls one `PalService` method in-process, as the RPC server would: a service on a blocking pool,
// the handler co_spawned on an io_context of its own.
#pragma once

#include "pal/src/rpc/service/pal_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace pal::testing {

template <class Reply, class Message>
rpc::service::Response<Reply> call(
    asio::awaitable<rpc::service::Response<Reply>> (rpc::service::PalService::*method)(rpc::service::Request<Message>) const,
    Message message) {
  asio::thread_pool pool(2);
  rpc::service::PalService service(pool.get_executor());
  asio::io_context io;
  auto future = asio::co_spawn(io, (service.*method)(rpc::service::Request<Message>{{}, std::move(message)}),
                               asio::use_future);
  io.run();
  auto result = future.get();
  pool.join();
  return result;
}

}  // namespace pal::testing
