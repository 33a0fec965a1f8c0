// The device-information handlers: each collection runs as one task on the blocking pool.
#include <exception>

#include "pal/src/device_information/common.hpp"
#include "pal/src/device_information/device_information_errors.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/blocking.hpp"

namespace pal::rpc::service {
namespace {

// Rethrows the captured exception to read it: a std::exception gives its what() text, and anything
// else gives "unknown failure".
std::string task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// Two failures end in one status: an error the collection returned, and an exception thrown out of
// the blocking task. Both are wrapped in SystemActivityError before the status is built.
asio::awaitable<Response<tarnwick::SystemActivity::Response>> PalService::get_system_activity(Request<Empty>) const {
  const auto platform = pal::platform();
  std::string failure;
  try {
    auto activity = co_await tarnwick::utils::run_blocking(blocking(), [&] { return device_information::collect_system_activity(*platform); });
    if (activity) co_return std::move(*activity);
    // The returned error text is kept as is; only the exception path adds a prefix.
    failure = activity.error();
  } catch (...) {
    failure = "Blocking task failed while collecting system activity: " + task_failure(std::current_exception());
  }
  co_return std::unexpected(status_from_error_text(SystemActivityError{failure}.display()));
}

// The task's result is passed through unchanged, so any error it returns reaches the caller as is.
// Only a thrown exception is wrapped in SystemInformationError.
asio::awaitable<Response<tarnwick::SystemInformation::Response>> PalService::get_system_information(Request<Empty>) const {
  const auto platform = pal::platform();
  std::string failure;
  try {
    co_return co_await tarnwick::utils::run_blocking(blocking(), [&] { return device_information::get_system_information(*platform); });
  } catch (...) {
    // Reached only through the catch, since the try block returns on every other path.
    failure = "Blocking task failed while collecting system information: " + task_failure(std::current_exception());
  }
  co_return std::unexpected(status_from_error_text(SystemInformationError{failure}.display()));
}

}  // namespace pal::rpc::service
