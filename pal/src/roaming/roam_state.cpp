/*
 * Implements the steps of the roam state machine and the event it reports. step_roam_state refuses
 * terminal states and lets Init start a path on a roaming or connection start. It hands Roam and
 * Reconnect states to step_roam and step_reconnect, which build new states with
 * attempting_connection, authenticating and resolved. A failure reason becomes text through the
 * caller's ReasonText, with a fallback that names the code. roam_event_from turns a terminal state
 * into its event, and the text functions render states for logs.
 */
#include "pal/src/roaming/roam_state.hpp"

#include <fmt/format.h>

#include "runtime/src/utils/debug_text.hpp"

namespace pal::roaming {
namespace {

using Conn = RoamConnectionState::Kind;
using Input = RoamInput::Kind;

std::string text(const RoamOutcome& outcome) {
  switch (outcome.kind) {
    case RoamOutcome::Kind::UnqualifiedSuccess: return "UnqualifiedSuccess";
    case RoamOutcome::Kind::QualifiedSuccess: return "QualifiedSuccess";
    case RoamOutcome::Kind::Failed: return "Failed(" + tarnwick::debug::str(outcome.failure) + ")";
  }
  return {};
}

std::string text(const RoamConnectionState& state) {
  switch (state.kind) {
    case Conn::AttemptingConnection: return "AttemptingConnection";
    case Conn::Authenticating: return fmt::format("Authenticating({})", state.retries);
    case Conn::Resolved: return "Resolved(" + text(state.outcome) + ")";
  }
  return {};
}

// Any retry makes a success qualified: 0 retries gives UnqualifiedSuccess, and 2 gives
// QualifiedSuccess.
RoamOutcome success(std::uint8_t retries) {
  return {retries == 0 ? RoamOutcome::Kind::UnqualifiedSuccess : RoamOutcome::Kind::QualifiedSuccess, {}};
}

RoamOutcome failed(std::string why) { return {RoamOutcome::Kind::Failed, std::move(why)}; }

std::string msm_failure_text(const RoamInput& input, const ReasonText& reason_text) {
  // A disconnect without data has no code to look up. Text the system returns is used as it is,
  // even when empty.
  if (!input.reason_code) return "No error code returned";
  if (auto text = reason_text(*input.reason_code)) return std::move(*text);
  return fmt::format("Media Specific Module error code {}", *input.reason_code);
}

std::string acm_failure_text(const RoamInput& input, const ReasonText& reason_text) {
  // An absent code is looked up as 0.
  const std::uint32_t code = input.reason_code.value_or(0);
  if (auto text = reason_text(code)) return std::move(*text);
  return fmt::format("Auto Configuration Module error code {}", code);
}

std::optional<RoamKind> step_roam(const RoamConnectionState& state, const RoamInput& input, const ReasonText& reason_text) {
  switch (input.kind) {
    case Input::AcmConnectionStart:
      // A connection attempt begins while a roam was followed: follow the new attempt.
      return RoamKind::reconnect(attempting_connection());
    case Input::MsmRoamingStart:
      // Another roaming start while authenticating counts a retry, so Authenticating(1) becomes
      // Authenticating(2); the cast wraps 255 to 0. Any other state restarts the attempt.
      if (state.kind == Conn::Authenticating) return RoamKind::roam(authenticating(static_cast<std::uint8_t>(state.retries + 1)));
      return RoamKind::roam(attempting_connection());
    case Input::MsmAuthenticating:
      // Authentication is taken only while still attempting; a repeat while authenticating changes
      // nothing on a roam.
      if (state.kind == Conn::AttemptingConnection) return RoamKind::roam(authenticating(0));
      return std::nullopt;
    case Input::MsmRoamingEnd:
      // Also without an authentication seen: the roam ended, so it is resolved.
      return RoamKind::roam(resolved(success(state.kind == Conn::Authenticating ? state.retries : 0)));
    case Input::MsmDisconnected:
      // A disconnect before any authentication returns to Init without an event. After
      // authentication it resolves as a failed roam.
      if (state.kind == Conn::AttemptingConnection) return RoamKind::init();
      return RoamKind::roam(resolved(failed(msm_failure_text(input, reason_text))));
    // Connection completions are ignored while a roam is followed.
    case Input::AcmConnectionComplete:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RoamKind> step_reconnect(const RoamConnectionState& state, const RoamInput& input, const ReasonText& reason_text) {
  switch (input.kind) {
    case Input::MsmRoamingStart:
      // A roam begins while a connection attempt was followed: follow the roam.
      return RoamKind::roam(attempting_connection());
    case Input::AcmConnectionStart:
      // A new attempt replaces the one followed.
      return RoamKind::reconnect(attempting_connection());
    case Input::MsmAuthenticating:
      if (state.kind == Conn::AttemptingConnection) return RoamKind::reconnect(authenticating(0));
      // Unlike the roam path, each further authentication on a reconnection counts a retry.
      return RoamKind::reconnect(authenticating(static_cast<std::uint8_t>(state.retries + 1)));
    case Input::AcmConnectionComplete: {
      // Also without an authentication seen: the attempt completed, so it is resolved.
      const std::uint8_t retries = state.kind == Conn::Authenticating ? state.retries : 0;
      if (input.operation_success) return RoamKind::reconnect(resolved(success(retries)));
      return RoamKind::reconnect(resolved(failed(acm_failure_text(input, reason_text))));
    }
    // Roam ends and disconnects do not touch a reconnection.
    case Input::MsmRoamingEnd:
    case Input::MsmDisconnected:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

RoamConnectionState attempting_connection() { return {Conn::AttemptingConnection, 0, {}}; }
RoamConnectionState authenticating(std::uint8_t retries) { return {Conn::Authenticating, retries, {}}; }
// Non-resolved states carry an empty outcome and resolved ones carry zero retries, so defaulted
// equality compares only the fields each kind uses.
RoamConnectionState resolved(RoamOutcome outcome) { return {Conn::Resolved, 0, std::move(outcome)}; }

std::string text(const RoamKind& state) {
  switch (state.kind) {
    case RoamKind::Kind::Init: return "Init";
    case RoamKind::Kind::Roam: return "Roam(" + text(state.state) + ")";
    case RoamKind::Kind::Reconnect: return "Reconnect(" + text(state.state) + ")";
  }
  return {};
}

std::optional<RoamKind> step_roam_state(const RoamKind& current, const RoamInput& input, const ReasonText& reason_text) {
  if (current.terminal()) return std::nullopt;
  std::optional<RoamKind> next;
  switch (current.kind) {
    case RoamKind::Kind::Init:
      // From Init only a start of either kind begins a path; any other input leaves next empty.
      if (input.kind == Input::MsmRoamingStart) next = RoamKind::roam(attempting_connection());
      if (input.kind == Input::AcmConnectionStart) next = RoamKind::reconnect(attempting_connection());
      break;
    case RoamKind::Kind::Roam: next = step_roam(current.state, input, reason_text); break;
    case RoamKind::Kind::Reconnect: next = step_reconnect(current.state, input, reason_text); break;
  }
  // A start of the path already waiting for its authentication changes nothing.
  if (next == current) return std::nullopt;
  return next;
}

std::optional<tarnwick::RoamEvent> roam_event_from(const RoamKind& terminal) {
  if (!terminal.terminal()) return std::nullopt;
  const bool is_roam = terminal.kind == RoamKind::Kind::Roam;
  tarnwick::RoamEvent event;
  const RoamOutcome& outcome = terminal.state.outcome;
  if (outcome.kind == RoamOutcome::Kind::Failed) {
    // A failure keeps its reason text as the message. A success of either kind sets no message,
    // and retries are not reported.
    event.set_reason(is_roam ? tarnwick::ROAM_REASON_ROAM_FAILED_RETRYING : tarnwick::ROAM_REASON_CONNECTION_FAILED);
    event.set_message(outcome.failure);
  } else {
    event.set_reason(is_roam ? tarnwick::ROAM_REASON_ROAM_COMPLETED : tarnwick::ROAM_REASON_CONNECTION_COMPLETED);
  }
  return event;
}

}  // namespace pal::roaming
