// One procedure script run in a fresh QuickJS engine: its ten globals, the evaluation, the job phase
// that drives promises and asynchronous host calls, the time-out and the unhandled-rejection check.
//
// The engine lives on a thread of its own for the interpreter's whole life; every engine call,
// host function, job and rejection callback runs there. `run` hands the run to that thread and
// waits (or, as an awaitable, resumes the caller's executor when it is done).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/service_config/test.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/procedure/javascript/host_services.hpp"
#include "runtime/src/procedure/javascript/run_state.hpp"

namespace tarnwick::procedure::javascript {

struct InterpreterOptions {
  // The engine's memory cap; 0 is taken as the 128 MiB default (the engine would read it as zero).
  std::size_t memory_limit_bytes = 128u * 1024u * 1024u;
  // Added to the script time-out to give the outer deadline that ends outstanding host calls.
  std::chrono::milliseconds outer_deadline_margin{std::chrono::seconds(10)};
  // Test tools only: false leaves the process-wide run context as it is instead of storing this
  // run's, to show how the host functions behave without one.
  bool store_run_context = true;
};

struct EngineState;

class Interpreter {
 public:
  // Starts the interpreter's thread and engine and stores the run context.
  static TarnwickResult<std::unique_ptr<Interpreter>> create(tarnwick::models::Context context, Procedure procedure,
                                                             DeviceConfig device_config, HostServices services,
                                                             InterpreterOptions options = {});
  ~Interpreter();  // frees the engine with whatever is still pending, then ends the thread
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs the script once and blocks until the run ends.
  TarnwickResult<ExecutionResult> run_blocking(std::string script, std::optional<Test> arguments,
                                               std::uint64_t timeout_secs);
  // The same, for a coroutine: the caller's executor is free while the script runs.
  asio::awaitable<TarnwickResult<ExecutionResult>> run(std::string script, std::optional<Test> arguments,
                                                       std::uint64_t timeout_secs);

  // Engine memory in use right now and the most seen so far (bytes), for the benchmark.
  std::size_t peak_memory_bytes();

  class Thread;

 private:
  Interpreter() = default;
  std::unique_ptr<Thread> thread_;
  EngineState* engine_ = nullptr;  // owned, used only on the thread
};

// The services of the run whose host function is being called (interpreter thread only).
const HostServices& host_services(JSContext* ctx);

// "Script execution timed out after 300.0125s": whole seconds, then the fraction without trailing
// zeros (no point when it is zero).
std::string timed_out_text(std::chrono::nanoseconds elapsed);

}  // namespace tarnwick::procedure::javascript
