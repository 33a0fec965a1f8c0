/*
 * Builds the program's context on a thread of its own with a larger stack. generate_app_context
 * keeps the shared ContextJob on its own stack and joins the thread before reading it, so the
 * pointer the thread gets stays valid. The join also makes the thread's writes visible to the
 * caller. A failed construction is reported through the job's flag rather than as an exception,
 * and either failure ends the process with 101.
 */
#include "desktop/shell/src/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "desktop/shell/src/default_window_icon.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "desktop/shell/src/zeruz_info.hpp"

namespace tarnwick_desktop {

static_assert(kAppVersion == kZeruzVersion, "the package version is the agent version");
static_assert(kApplicationId == logging::logging_system::kApplicationIdentifier);

namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Only the context thread writes this, and the caller reads it only after pthread_join.
struct ContextJob {
  std::filesystem::path data_dir;
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* build_context(void* raw) {
  // Named from inside: the program is not dumpable, so naming it from another thread would fail.
  pthread_setname_np(pthread_self(), "app-context");
  auto* job = static_cast<ContextJob*>(raw);
  // Nothing may leave the thread function as an exception; any failure becomes the flag that the
  // caller checks.
  try {
    job->context = generated_context(job->data_dir);
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

shell::AppContext generated_context(std::filesystem::path data_dir) {
  return shell::AppContext{
      std::string(kApplicationId),
      std::string(kProductName),
      std::string(kAppVersion),
      {
          {"main", "desktop/index.html", "Selka QEV", 380, 600},
          {"about", "desktop/index.html/#/about", "QEV Zeruz: About", 380, 600},
      },
      std::move(data_dir),
      default_window_icon(),
  };
}

shell::AppContext generate_app_context(std::filesystem::path data_dir) {
  ContextJob job{std::move(data_dir), std::nullopt, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  // pthread_create returns the error number itself rather than setting errno, which is why
  // strerror takes `created`.
  const int created = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(created), created);
    std::fflush(stderr);
    // _Exit ends the process at once, running neither destructors nor atexit handlers.
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  // Safe to move out: the job is local, and the thread has ended.
  return std::move(*job.context);
}

}  // namespace tarnwick_desktop
