// Makes the support archives of `GetDebugLogs` one at a time. An archive reads every log file and
// compresses it, so calls that each built their own would hold as many archives at once as there
// are callers; here every call waits in turn, and a call whose request equals one already queued or
// being made shares that archive instead of adding another.
//
// The archive is made on the blocking pool, one job for the whole queue: a caller's coroutine only
// waits (on a timer of its own executor), so no server worker is held by an archive, and the
// archive's context, which may wait for work that finishes on a server worker, always finds one.
//
// A caller that goes away (its deadline passed, the client left) stops waiting at once. When every
// caller of an archive has gone, the archive is stopped at its next check (between files, and
// between the pieces of a file), or dropped from the queue before it starts.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick_desktop::rpc {

class DebugLogsBuilder : public std::enable_shared_from_this<DebugLogsBuilder> {
 public:
  // What an archive is made of: all log files (no log type), or the files merged under a log type.
  struct Request {
    std::optional<std::string> log_type;
    bool operator==(const Request&) const = default;
  };
  using Result = std::expected<std::string, grpc::Status>;
  // Makes one archive; `stopped` turns true once no caller waits for it any more.
  using Build = std::function<Result(const Request& request, const std::function<bool()>& stopped)>;

  static std::shared_ptr<DebugLogsBuilder> create(asio::any_io_executor blocking, Build build);

  // The archive of `request`, shared with the other callers of the same archive (each gets its own
  // copy of the bytes). A caller whose call is cancelled gets CANCELLED at once (the call has its
  // status by then).
  asio::awaitable<Result> archive(Request request);

 private:
  struct Waiter;
  struct Job;
  DebugLogsBuilder(asio::any_io_executor blocking, Build build) : blocking_(std::move(blocking)), build_(std::move(build)) {}
  void drain();

  asio::any_io_executor blocking_;
  Build build_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> running_;
  bool draining_ = false;
};

}  // namespace tarnwick_desktop::rpc
