/*
 * Provides the shell's back end for runs without a display. Window calls only record or check
 * labels and log them. Geometry queries fail with kNoSuchWindow, and events meant for the front
 * end are logged. post() and request_exit() add to one mutex-guarded queue and wake the condition
 * variable. run() sends Ready, announces the front end as live unless an exit is already queued,
 * then takes items in order on the calling thread. It runs tasks and turns exit requests into
 * ExitRequested events, until an exit request with none queued behind it ends the loop with Exit.
 */
#include "desktop/shell/src/shell/headless_backend.hpp"

#include <utility>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell {
namespace {

constexpr std::string_view headless_log_target = "tarnwick_desktop::shell::headless";

}  // namespace

// "unknown" is reached only for a value outside the four enumerators, since the switch has no
// default.
std::string_view window_action_name(WindowAction action) {
  switch (action) {
    case WindowAction::Show: return "show";
    case WindowAction::Hide: return "hide";
    case WindowAction::SetFocus: return "set_focus";
    case WindowAction::Close: return "close";
  }
  return "unknown";
}

void HeadlessBackend::attach(BackendSinks sinks) {
  std::lock_guard lock(mutex_);
  sinks_ = std::move(sinks);
}

bool HeadlessBackend::emit(std::string_view event, std::string_view payload_json) {
  // The runtime sends the same service states many times a cycle: a message that repeats the one
  // before it says nothing new at INFO.
  bool repeats;
  {
    std::lock_guard lock(mutex_);
    // Only the single latest message is compared: A, A, B, A logs at INFO, DEBUG, INFO, INFO.
    repeats = last_message_ && last_message_->first == event && last_message_->second == payload_json;
    if (!repeats) last_message_.emplace(std::string(event), std::string(payload_json));
  }
  // Logging happens after the lock is released, so a slow log call never holds up post() or
  // request_exit().
  tarnwick::log::log(repeats ? tarnwick::log::Level::Debug : tarnwick::log::Level::Info, headless_log_target,
                     "Message for the window", {{"event", std::string(event)}, {"payload", std::string(payload_json)}});
  return true;
}

void HeadlessBackend::create_window(const WindowDefinition& window) {
  tarnwick::log::debug(headless_log_target, "Headless: the window is not shown", {{"label", window.label}});
  std::lock_guard lock(mutex_);
  windows_.insert(window.label);
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool HeadlessBackend::window_action(std::string_view label, WindowAction action) {
  tarnwick::log::debug(headless_log_target, "Headless: nothing to do for a window operation",
                       {{"label", std::string(label)}, {"operation", std::string(window_action_name(action))}});
  // The result only says whether the label was created; an unknown label gives false.
  return has_window(label);
}

WindowResult<void> HeadlessBackend::set_size(std::string_view, LogicalSize) {
  return std::unexpected(std::string(kNoSuchWindow));
}

WindowResult<void> HeadlessBackend::set_position(std::string_view, PhysicalPosition) {
  return std::unexpected(std::string(kNoSuchWindow));
}

WindowResult<PhysicalSize> HeadlessBackend::outer_size(std::string_view) {
  return std::unexpected(std::string(kNoSuchWindow));
}

WindowResult<bool> HeadlessBackend::is_visible(std::string_view) { return std::unexpected(std::string(kNoSuchWindow)); }

WindowResult<std::optional<Monitor>> HeadlessBackend::current_monitor(std::string_view) {
  return std::unexpected(std::string(kNoSuchWindow));
}

void HeadlessBackend::request_exit(std::optional<int> code) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{{}, code, true});
  }
  wake_.notify_one();
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(task), std::nullopt, false});
  }
  wake_.notify_one();
}

int HeadlessBackend::run(std::function<void(const RunEvent&)> on_event) {
  on_event(RunEvent{RunEvent::Kind::Ready, std::nullopt});
  // The page a window would load announces itself once it runs; without one, the shell does.
  {
    std::function<void(std::string_view, std::string_view)> inbox;
    {
      std::lock_guard lock(mutex_);
      // The sink is copied under the lock and called outside it, because the mutex is not
      // recursive and the sink may call post() or request_exit().
      inbox = sinks_.from_front_end;
    }
    bool ending;
    {
      std::lock_guard lock(mutex_);
      ending = false;
      for (const auto& waiting : queue_) ending = ending || waiting.is_exit;
    }
    // An exit request queued before run() began means the program is already ending, so app-live
    // is not sent.
    if (inbox && !ending) inbox("app-live", "null");
  }
  int status = 0;
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      // Blocks until something is queued; items are handled one at a time, in the order they were
      // queued.
      wake_.wait(lock, [this] { return !queue_.empty(); });
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!item.is_exit) {
      if (item.task) item.task();
      continue;
    }
    // on_event runs before the check below, so an exit it requests counts as a later request.
    on_event(RunEvent{RunEvent::Kind::ExitRequested, item.exit_code});
    // A request made while this one was handled supersedes it.
    bool superseded;
    {
      std::lock_guard lock(mutex_);
      superseded = false;
      for (const auto& waiting : queue_) superseded = superseded || waiting.is_exit;
    }
    // For example, exit(1) is handled while exit(2) waits: the loop continues, tasks queued
    // between them still run, and exit(2) then decides the status if nothing follows it.
    if (superseded) continue;
    // An exit request with no code ends with status 0.
    status = item.exit_code.value_or(0);
    break;
  }
  on_event(RunEvent{RunEvent::Kind::Exit, status});
  return status;
}

}  // namespace tarnwick_desktop::shell
