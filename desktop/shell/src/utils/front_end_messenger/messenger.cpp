/*
 * Carries status notices from any thread to the web front end through one emitting thread.
 * send_message keeps notices in pending_ until start, then filters them against active_, the set
 * of errors and warnings showing, and queues the survivors in the bounded channel_. run waits for
 * the first start_sending, drains pending_ through the same filter, then pops and emits the
 * channel in order until closing. Locks are taken in this order: pending_mutex_, active_mutex_,
 * channel_mutex_.
 */
#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"

#include "desktop/shell/src/utils/front_end_messenger/start_sending.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::front_end_messenger {
namespace tlog = tarnwick::log;
namespace {

constexpr const char* log_target = "tarnwick_desktop::utils::front_end_messenger";

bool is_create(FrontEndMessageType kind) {
  return kind == FrontEndMessageType::RuntimeError || kind == FrontEndMessageType::Warning;
}

}  // namespace

// Code 7 gives {"message":7}; equal codes give equal text, which is what lets active_ match a
// notice with its end.
std::string code_object(std::int32_t code) { return "{\"message\":" + std::to_string(code) + "}"; }

// closing_ is set under the channel lock so that run's waits see it; run still emits what is
// already queued before it returns.
Messenger::~Messenger() {
  {
    std::lock_guard lock(channel_mutex_);
    closing_ = true;
  }
  channel_ready_.notify_all();
  if (task_.joinable()) task_.join();
}

void Messenger::start(AppHandle app) {
  tlog::trace(log_target, "Initialising front end messenger");
  {
    std::lock_guard lock(channel_mutex_);
    // A second call returns here, before a second thread could be made.
    if (started_) return;
    started_ = true;
  }
  tlog::trace(log_target, "Initialised front end messenger");
  task_ = std::thread([this, app = std::move(app)] { run(app); });
}

// Applies the record of showing notices. `undo` is what restores the record if the notice is then
// dropped on a full channel.
bool Messenger::pass_check_locked(const FrontEndMessage& message, std::optional<std::pair<bool, std::string>>& undo) {
  switch (message.kind) {
    case FrontEndMessageType::RuntimeError:
    case FrontEndMessageType::Warning: {
      std::pair<bool, std::string> entry{message.kind == FrontEndMessageType::RuntimeError, message.payload};
      // A repeat of a showing notice fails the insert and is dropped, so warning 5 sent twice
      // reaches the page once. Error 5 and warning 5 are separate entries, told apart by the flag.
      if (!active_.insert(entry).second) return false;
      undo = std::move(entry);
      return true;
    }
    case FrontEndMessageType::RuntimeErrorResolved:
    case FrontEndMessageType::WarningResolved: {
      std::pair<bool, std::string> entry{message.kind == FrontEndMessageType::RuntimeErrorResolved, message.payload};
      // An end with nothing showing erases nothing and is dropped.
      if (active_.erase(entry) == 0) return false;
      undo = std::move(entry);
      return true;
    }
    // Configured and the device kinds pass unchecked and leave undo empty, so a failed put changes
    // no record.
    default: return true;
  }
}

bool Messenger::put_locked(FrontEndMessage message) {
  const std::string name(to_string(message.kind));
  tlog::trace(log_target, "Appending to front end message queue - " + name + ":" + message.payload);
  bool put = false;
  const char* refusal = "channel full";
  {
    std::lock_guard lock(channel_mutex_);
    // Closing is checked first so the log tells a shut messenger from a full channel; a full
    // channel drops the notice instead of waiting.
    if (closing_) {
      refusal = "channel closed";
    } else if (channel_.size() < kChannelCapacity) {
      channel_.push_back(std::move(message));
      put = true;
    }
  }
  if (put) {
    channel_ready_.notify_all();
  } else {
    tlog::error(log_target, "Failed to append message to channel", {{"e", refusal}});
  }
  tlog::trace(log_target, "Appended message");
  return put;
}

void Messenger::send_message(FrontEndMessageType kind, std::string payload) {
  FrontEndMessage message{std::move(payload), kind};
  {
    std::lock_guard pending_lock(pending_mutex_);
    bool started;
    {
      std::lock_guard lock(channel_mutex_);
      started = started_;
    }
    // Before start the notice is kept without any check; pass_check_locked runs on it when run
    // drains the list.
    if (!started) {
      tlog::warn(log_target, "FRONTEND Messenger hasn't started yet");
      pending_created_ = true;
      pending_.push_back(std::move(message));
      return;
    }
  }
  std::lock_guard lock(active_mutex_);
  std::optional<std::pair<bool, std::string>> undo;
  if (!pass_check_locked(message, undo)) return;
  const bool created = is_create(kind);
  if (!put_locked(std::move(message)) && undo) {
    // A dropped notice leaves the record as it was: a dropped error is not showing, and the end of
    // one that was never delivered leaves it showing.
    if (created) active_.erase(*undo); else active_.insert(*undo);
  }
}

std::expected<void, std::string> Messenger::start_sending() {
  tlog::trace(log_target, "Starting front end message sending");
  bool resend;
  {
    std::lock_guard lock(channel_mutex_);
    if (!started_) return std::unexpected(std::string("FRONTEND Message hasn't started yet."));
    // live_ is true only once run has passed its first wait, so the first announcement sends
    // nothing again: its notices are still in pending_ or the channel.
    resend = live_;
    // signalled_ is never cleared, so an announcement made before run starts waiting is not lost.
    signalled_ = true;
  }
  channel_ready_.notify_all();
  if (resend) {
    // The snapshot is taken and queued under the lock that guards changes, so no end of an error can
    // slip between the two and leave the page showing an error that is over.
    std::lock_guard lock(active_mutex_);
    for (const auto& [is_error, payload] : active_) {
      put_locked({payload, is_error ? FrontEndMessageType::RuntimeError : FrontEndMessageType::Warning});
    }
  }
  return {};
}

void Messenger::run(AppHandle app) {
  tlog::trace(log_target, "Awaiting front end started message");
  {
    std::unique_lock lock(channel_mutex_);
    channel_ready_.wait(lock, [&] { return signalled_ || closing_; });
    if (closing_) return;
    live_ = true;
  }
  tlog::trace(log_target, "Front end started message received");
  {
    std::lock_guard pending_lock(pending_mutex_);
    if (!pending_created_) {
      tlog::debug(log_target, "There are no messages in the front end message queue");
    } else {
      tlog::debug(log_target, "There are " + std::to_string(pending_.size()) + " messages in the front end message queue");
      auto drained = std::move(pending_);
      pending_.clear();
      for (auto& message : drained) {
        std::lock_guard lock(active_mutex_);
        std::optional<std::pair<bool, std::string>> undo;
        if (!pass_check_locked(message, undo)) continue;
        const bool created = is_create(message.kind);
        if (!put_locked(std::move(message)) && undo) {
          if (created) active_.erase(*undo); else active_.insert(*undo);
        }
      }
    }
  }
  for (;;) {
    FrontEndMessage message;
    {
      std::unique_lock lock(channel_mutex_);
      channel_ready_.wait(lock, [&] { return !channel_.empty() || closing_; });
      // The channel is empty here only when closing was signalled.
      if (channel_.empty()) return;
      message = std::move(channel_.front());
      channel_.pop_front();
    }
    const std::string name(to_string(message.kind));
    // An event the app does not take is logged, and the notice is not retried.
    if (!app.emit(name, tarnwick::json::quote(message.payload))) {
      tlog::error(log_target, "Failed to send front end message", {{"error", "the front end did not take the event"}, {"message_type", name}});
    }
  }
}

Messenger& messenger() {
  static Messenger* instance = new Messenger();  // runs until the process ends
  return *instance;
}

void send_runtime_error(std::int32_t code) { messenger().send_message(FrontEndMessageType::RuntimeError, code_object(code)); }
void send_runtime_error_resolved(std::int32_t code) {
  messenger().send_message(FrontEndMessageType::RuntimeErrorResolved, code_object(code));
}
void send_warning(std::int32_t code) { messenger().send_message(FrontEndMessageType::Warning, code_object(code)); }
void send_warning_resolved(std::int32_t code) {
  messenger().send_message(FrontEndMessageType::WarningResolved, code_object(code));
}
void send_configured() { messenger().send_message(FrontEndMessageType::Configured, "\"\""); }
void send_configured_unit() { messenger().send_message(FrontEndMessageType::Configured, "null"); }

std::expected<void, std::string> start_front_end_messenger_system(AppHandle app) {
  messenger().start(std::move(app));
  // From now on the free start_sending reaches this messenger; the member's result is discarded
  // because start has already run.
  set_release([] { (void)messenger().start_sending(); });
  return {};
}

}  // namespace tarnwick_desktop::front_end_messenger
