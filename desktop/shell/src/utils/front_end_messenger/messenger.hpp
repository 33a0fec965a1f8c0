// The front-end messenger: status notices for the web front end (errors, warnings, their ends, the
// news that the agent is configured), sent from any thread from the first moments of start-up.
// Notices sent before the messenger starts wait in a list; once started, repeats of a showing error
// or warning and ends of one that is not showing are dropped, and the rest wait in a channel of 100
// until the front end announces itself. From then on every notice is emitted at once, by one task,
// in order.
//
// A page that loads again announces itself again and has lost what it was shown: at every later
// announcement the errors and warnings still showing are sent to it once more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/front_end_messenger/front_end_message_type.hpp"

namespace tarnwick_desktop::front_end_messenger {

struct FrontEndMessage {
  std::string payload;  // compact JSON text
  FrontEndMessageType kind;
};

// The payload of the four error and warning notices: {"message":<code>}.
std::string code_object(std::int32_t code);

class Messenger {
 public:
  static constexpr std::size_t kChannelCapacity = 100;

  Messenger() = default;
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Creates the channel and starts the task that emits through `app`; a second start changes nothing.
  void start(AppHandle app);
  // `payload` is the notice's compact JSON text. Never waits and never fails its caller.
  void send_message(FrontEndMessageType kind, std::string payload);
  // The front end is live. Fails with "FRONTEND Message hasn't started yet." before start.
  std::expected<void, std::string> start_sending();

 private:
  bool pass_check_locked(const FrontEndMessage& message, std::optional<std::pair<bool, std::string>>& undo);
  bool put_locked(FrontEndMessage message);  // under active_mutex_
  void run(AppHandle app);

  std::mutex pending_mutex_;
  std::vector<FrontEndMessage> pending_;
  bool pending_created_ = false;

  std::mutex active_mutex_;  // after pending_mutex_ when both are held
  std::set<std::pair<bool, std::string>> active_;  // (is_error, payload)

  std::mutex channel_mutex_;  // innermost
  std::condition_variable channel_ready_;
  std::deque<FrontEndMessage> channel_;
  bool started_ = false;
  bool signalled_ = false;  // one stored wake-up
  bool live_ = false;
  bool closing_ = false;
  std::thread task_;
};

// The process-wide messenger of the desktop program.
Messenger& messenger();

// The send operations of the desktop's senders, on the process-wide messenger.
void send_runtime_error(std::int32_t code);
void send_runtime_error_resolved(std::int32_t code);
void send_warning(std::int32_t code);
void send_warning_resolved(std::int32_t code);
void send_configured();       // payload: the empty JSON text ""
void send_configured_unit();  // payload: null

// The second start-up system: starts the process-wide messenger and makes `start_sending` reach it.
std::expected<void, std::string> start_front_end_messenger_system(AppHandle app);

}  // namespace tarnwick_desktop::front_end_messenger
