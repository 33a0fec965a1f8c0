// Everything runtime_main uses, on the runtime's real clients, for the life of one process: the
// owner builds one, hands environment() to each call of runtime_main (and again after it returns),
// and calls stop() before it tears its executor down.
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>

#include "runtime/src/runtimes/qev/runtime.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"

namespace tarnwick::runtimes::qev {

class RuntimeProcess {
 public:
  // `executor` runs the loop and its tasks; `blocking_pool` runs the backend client's transfers and
  // must outlive the process-wide global state (a pool of static lifetime, in practice).
  RuntimeProcess(asio::any_io_executor executor, asio::any_io_executor blocking_pool, RuntimeSettings settings);
  ~RuntimeProcess();
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  RuntimeEnvironment& environment();
  // Ends the background tasks this process started: the periodic log upload and the uploader.
  void stop();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tarnwick::runtimes::qev
