// The roaming tracker's state machine: which roam (the adapter moving between access points) or
// reconnection is being followed, and how it ended. Pure: the tracker task feeds it one WLAN
// notification at a time and emits a roam event whenever the state becomes terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rpc/src/messages.hpp"

namespace pal::roaming {

struct RoamOutcome {
  enum class Kind { UnqualifiedSuccess, QualifiedSuccess, Failed };
  Kind kind = Kind::UnqualifiedSuccess;
  std::string failure;  // why, for Failed

  bool operator==(const RoamOutcome&) const = default;
};

struct RoamConnectionState {
  enum class Kind { AttemptingConnection, Authenticating, Resolved };
  Kind kind = Kind::AttemptingConnection;
  // Further starts seen while authenticating; wraps at 256.
  std::uint8_t retries = 0;
  RoamOutcome outcome;  // for Resolved

  bool operator==(const RoamConnectionState&) const = default;
};

struct RoamKind {
  enum class Kind { Init, Roam, Reconnect };
  Kind kind = Kind::Init;
  RoamConnectionState state;  // for Roam and Reconnect

  bool terminal() const { return kind != Kind::Init && state.kind == RoamConnectionState::Kind::Resolved; }
  bool operator==(const RoamKind&) const = default;

  static RoamKind init() { return {}; }
  static RoamKind roam(RoamConnectionState state) { return {Kind::Roam, std::move(state)}; }
  static RoamKind reconnect(RoamConnectionState state) { return {Kind::Reconnect, std::move(state)}; }
};

RoamConnectionState attempting_connection();
RoamConnectionState authenticating(std::uint8_t retries);
RoamConnectionState resolved(RoamOutcome outcome);

// "Init", "Roam(AttemptingConnection)", "Reconnect(Authenticating(2))",
// "Roam(Resolved(Failed(\"text\")))".
std::string text(const RoamKind& state);

// The notifications the machine reads, with what it reads of them; every other notification
// leaves the state as it is.
struct RoamInput {
  enum class Kind {
    MsmAuthenticating,
    MsmRoamingStart,
    MsmRoamingEnd,
    MsmDisconnected,
    AcmConnectionStart,
    AcmConnectionComplete,
  };
  Kind kind = Kind::MsmAuthenticating;
  // MsmDisconnected: the reason code, absent when the notification carried no data.
  // AcmConnectionComplete: the reason code of the connection data.
  std::optional<std::uint32_t> reason_code;
  bool operation_success = false;  // AcmConnectionComplete: the reason code is 0
};

// The system's text for a WLAN reason code (possibly empty), or nothing when it cannot be had.
using ReasonText = std::function<std::optional<std::string>(std::uint32_t)>;

// The next state, or nothing when the input changes nothing. A terminal state is never stepped
// (the tracker returns to Init first): it yields nothing.
//
// Beyond the plain roam and reconnection paths, the machine never stays stuck on a path whose
// closing notification went missing: a start of the other kind (or a connection start while one
// is followed) begins the new path afresh, and the completion of the followed kind resolves it
// even when no authentication was seen.
std::optional<RoamKind> step_roam_state(const RoamKind& current, const RoamInput& input, const ReasonText& reason_text);

// The event a terminal state reports; nothing for a state that is not terminal.
std::optional<tarnwick::RoamEvent> roam_event_from(const RoamKind& terminal);

}  // namespace pal::roaming
