// The runtime's gRPC completion thread: one completion queue for every asynchronous gRPC operation
// of the runtime's clients (state watches, unary calls). Each operation's tag is a PumpTag; the
// thread calls its complete() and deletes it. complete() only hands the result on (posts it to an
// Asio executor, or to a script's promise, which posts it to the interpreter's thread), so the
// thread never runs runtime code.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <grpcpp/completion_queue.h>

#include <utility>

namespace tarnwick::utils::rpc::detail {

class PumpTag {
 public:
  virtual ~PumpTag() = default;
  virtual void complete(bool ok) = 0;
};

// The process-wide queue, started on first use and kept for the life of the process.
grpc::CompletionQueue& completion_queue();

// Holds an Asio completion handler and the work of its executor until the result is posted.
template <class Handler, class Result>
class PostingHandler {
 public:
  explicit PostingHandler(Handler handler)
      : work_(asio::make_work_guard(handler)), handler_(std::move(handler)) {}

  void post(Result result) {
    auto executor = asio::get_associated_executor(handler_, work_.get_executor());
    asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace tarnwick::utils::rpc::detail
