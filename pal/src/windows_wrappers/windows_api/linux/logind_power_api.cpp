/*
 * Delivers suspend and resume events to one registered callback by listening for logind's
 * PrepareForSleep signal on the system bus. Registration opens the bus, checks that login1 has an
 * owner, installs the signal match and starts a worker thread. That thread dispatches the bus
 * messages, so the callback runs on it. Destruction wakes the worker through an eventfd, joins it,
 * and only then releases the match slot and the bus.
 */
#include "pal/src/windows_wrappers/windows_api/linux/logind_power_api.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime/src/utils/log.hpp"

namespace pal::windows_wrappers {
namespace {

constexpr std::string_view kLogindTarget = "pal::windows_wrappers::windows_api::linux::logind_power";

}  // namespace

struct LogindPowerApi::Impl {
  std::mutex mutex;
  // Opened by registration and owned by Impl until the destructor closes it; the worker thread
  // reads it without the mutex.
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  // An eventfd the destructor writes to, so the worker's poll returns and the thread can be
  // joined.
  int stop_fd = -1;
  std::thread thread;
  PowerEventCallback callback;

  // PrepareForSleep(true) comes before the machine sleeps, PrepareForSleep(false) after it woke.
  static int on_prepare_for_sleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // The userdata is the Impl passed to sd_bus_match_signal, which lives until the worker is
    // joined.
    auto* self = static_cast<Impl*>(userdata);
    int sleeping = 0;
    // A message whose boolean cannot be read is dropped; returning 0 in every case keeps sd-bus
    // dispatching later messages.
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    if (self->callback) (void)self->callback(sleeping ? kPbtApmSuspend : kPbtApmResumeAutomatic);
    return 0;
  }

  // Runs on the worker thread until the bus fails, poll fails with anything but EINTR, or the stop
  // eventfd becomes readable.
  void run() {
    for (;;) {
      int r;
      do {
        // Each positive result means one message was handled, so the loop drains everything queued
        // before going back to poll.
        r = sd_bus_process(bus, nullptr);
      } while (r > 0);
      if (r < 0) {
        tarnwick::log::warn(kLogindTarget, "The system bus connection ended; no more suspend or resume events");
        return;
      }
      // Waits on both the bus socket, for whatever events sd-bus asks for, and the stop eventfd.
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_fd, POLLIN, 0}};
      std::uint64_t usec = 0;
      int timeout = -1;
      // With no pending bus timeout poll blocks indefinitely; with one, it wakes after at most a
      // second so sd_bus_process can run again.
      if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  // The thread must be joined before the slot and bus are released, because run and the callback
  // still use them.
  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (slot != nullptr) sd_bus_slot_unref(slot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

LogindPowerApi::LogindPowerApi() : impl_(std::make_unique<Impl>()) {}
LogindPowerApi::~LogindPowerApi() = default;

Win32Error LogindPowerApi::register_suspend_resume_notification(PowerEventCallback callback) {
  std::lock_guard lock(impl_->mutex);
  // A running worker means a registration already succeeded, and a second one is refused.
  if (impl_->thread.joinable()) return kErrorInvalidState;  // one registration per facility
  if (sd_bus_open_system(&impl_->bus) < 0) {
    impl_->bus = nullptr;
    return kErrorServiceNotActive;
  }
  // Without logind on the bus nobody would ever send the signal.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  const int called = sd_bus_call_method(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                        "org.freedesktop.login1");
  if (called >= 0) (void)sd_bus_message_read(reply, "b", &has_owner);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (called < 0 || !has_owner) return kErrorServiceNotActive;

  // Set before the thread starts, so the worker sees the callback without taking the mutex.
  impl_->callback = std::move(callback);
  if (sd_bus_match_signal(impl_->bus, &impl_->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", &Impl::on_prepare_for_sleep,
                          impl_.get()) < 0) {
    return kErrorServiceNotActive;
  }
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stop_fd < 0) return kErrorNotEnoughMemory;
  // The raw Impl pointer stays valid because the destructor joins this thread before Impl goes
  // away.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return kErrorSuccess;
}

}  // namespace pal::windows_wrappers
