// Iperf3: one throughput test as a client, its libiperf run on the blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/iperf3/handler.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/rpc/utils/stoppable.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

namespace log = tarnwick::log;

asio::awaitable<Response<tarnwick::Iperf3::Response>> PalService::iperf3(Request<tarnwick::Iperf3::Request> request) const {
  using namespace pal::iperf3;
  const auto& message = request.message;
  log::trace(kLogTarget, "Running Iperf3 test", {{"target", message.target()}});
  // build_client turns the request into libiperf client settings. If it rejects the request, the
  // call ends before any test runs, with the status that iperf3_build_error_status makes from the
  // error.
  auto settings = build_client(message);
  if (!settings) co_return std::unexpected(iperf3_build_error_status(std::move(settings.error())));
  log::trace(kLogTarget, "Iperf3 client config", {{"client", debug_text(*settings)}});

  using Outcome = std::expected<RunOutput, RunError>;
  // Named, not a temporary of the co_await expression: GCC 12 may destroy such temporaries twice.
  auto work = [s = *settings](const std::atomic<bool>& stop) { return run(s, RunLimits{}, stop); };
  // run_stoppable runs the test on the blocking pool and hands it a stop flag. Any stop reason
  // other than None ends the call as CANCELLED. The result is read only after this check.
  auto run_outcome = co_await utils::run_stoppable<Outcome>(blocking(), std::move(work));
  if (run_outcome.stopped != utils::StopReason::None)
    co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "iperf3 test failed: run cancelled"));
  auto& outcome = *run_outcome.result;
  if (!outcome) {
    // Each run failure maps to its own status. The two stdout-capture failures become INTERNAL. A
    // failed test goes through the same build-error status path as a rejected request, as
    // TestFailed.
    switch (outcome.error().failure) {
      case RunFailure::CaptureStart:
        co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "failed to start iperf3 stdout capture: " + outcome.error().text));
      case RunFailure::CaptureRead:
        co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "failed to read iperf3 captured stdout: " + outcome.error().text));
      case RunFailure::Test:
        co_return std::unexpected(iperf3_build_error_status(Iperf3Error{Iperf3Error::Kind::TestFailed, outcome.error().text}));
    }
  }
  // The report is split into lines only when TRACE is on for this target. Each line loses one
  // trailing carriage return: "a\r\nb" logs "a" then "b", and a final newline adds no empty line.
  if (log::enabled(log::Level::Trace, kLogTarget)) {
    std::size_t start = 0;
    const std::string& text = outcome->report;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log::trace(kLogTarget, line);
      start = end + 1;
    }
  }
  log::trace(kLogTarget, "Iperf3 raw result", {{"result", debug_text(outcome->streams)}});
  // The reply is built from the stream results, the request and the full report text.
  auto reply = build_response(outcome->streams, message, outcome->report);
  log::debug(kLogTarget, "Iperf3 test result", {{"response", tarnwick_rpc::debug_text(reply)}});
  co_return reply;
}

}  // namespace pal::rpc::service
