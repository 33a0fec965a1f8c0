/*
 * Builds a fresh javascript::Interpreter for each create call and wraps it in a ScriptInterpreter
 * that forwards run, so the runner sees only the procedure interface.
 */
#include "runtime/src/runtimes/adapters/qev_interpreter_factory.hpp"

#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_host_function.hpp"

namespace tarnwick::runtimes::adapters {

namespace {

// Owns one interpreter; run passes the script, arguments and timeout through unchanged and returns
// its result or error.
class QevScriptInterpreter : public procedure::ScriptInterpreter {
 public:
  explicit QevScriptInterpreter(std::unique_ptr<procedure::javascript::Interpreter> interpreter)
      : interpreter_(std::move(interpreter)) {}
  asio::awaitable<TarnwickResult<procedure::models::ExecutionResult>> run(const std::string& script,
                                                                         const std::optional<Test>& arguments,
                                                                         std::uint64_t timeout_secs) override {
    auto call = interpreter_->run(script, arguments, timeout_secs);
    co_return co_await std::move(call);
  }

 private:
  std::unique_ptr<procedure::javascript::Interpreter> interpreter_;
};

}  // namespace

QevInterpreterFactory::QevInterpreterFactory(const RuntimeSettings& settings,
                                             procedure::javascript::HostServices services)
    : services_(std::move(services)) {
  // Scripts reach Pal through the bridge unless the caller chose another entry.
  if (services_.call_pal == nullptr) {
    services_.call_pal = procedure::javascript::qev::functions::pal::call_pal_host_function;
  }
  // Only the memory limit is taken from the settings; the other options keep their defaults.
  options_.memory_limit_bytes = settings.script_memory_limit_bytes;
}

TarnwickResult<std::unique_ptr<procedure::ScriptInterpreter>> QevInterpreterFactory::create(
    models::Context context, Procedure procedure, DeviceConfig device_config) {
  // services_ and options_ do not change after construction, so every interpreter this factory
  // creates gets the same host services and memory limit.
  auto interpreter = procedure::javascript::Interpreter::create(std::move(context), std::move(procedure),
                                                                std::move(device_config), services_, options_);
  // A failed creation returns its error, and no wrapper is made.
  if (!interpreter) return std::unexpected(std::move(interpreter.error()));
  return std::make_unique<QevScriptInterpreter>(std::move(*interpreter));
}

}  // namespace tarnwick::runtimes::adapters
