/*
 * Tests step_roam_state, which takes a state, one input and a function that turns a reason code
 * into text, and returns the next state or nullopt when nothing changes. The small helpers build
 * the inputs and the states the tables compare, so every row names a start state, an input and the
 * expected result. Further tests cover the wrap of the retry count, the text form of states, and
 * which states turn into a RoamEvent and with what reason and message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pal/src/roaming/roam_state.hpp"

namespace {

using namespace pal::roaming;
using In = RoamInput::Kind;
using Out = RoamOutcome::Kind;

// The system's texts: 5 has one, 0 has none (empty), every other code cannot be turned into text.
std::optional<std::string> reason_text(std::uint32_t code) {
  // Three cases let the rows tell apart a code with text, a code whose text is empty (kept as an
  // empty failure message), and a code with no text, for which the expected messages fall back to
  // naming the module and the number, as in "Media Specific Module error code 77".
  if (code == 5) return "The network is not available";
  if (code == 0) return "";
  return std::nullopt;
}

// Inputs other than completions carry no code and a false flag; connection_complete sets the flag
// only for code 0, which the rows treat as success while any other code fails.
RoamInput in(In kind) { return {kind, std::nullopt, false}; }
RoamInput msm_disconnected(std::optional<std::uint32_t> code) { return {In::MsmDisconnected, code, false}; }
RoamInput connection_complete(std::uint32_t code) { return {In::AcmConnectionComplete, code, code == 0}; }

// The count n records repeats seen while authenticating: the rows show it growing on a repeated
// MsmRoamingStart in a roam and a repeated MsmAuthenticating in a reconnect, and a path resolving
// from count 0 is an UnqualifiedSuccess while a higher count gives QualifiedSuccess.
RoamKind roam_auth(std::uint8_t n) { return RoamKind::roam(authenticating(n)); }
RoamKind reconnect_auth(std::uint8_t n) { return RoamKind::reconnect(authenticating(n)); }
const RoamKind kInit = RoamKind::init();
const RoamKind kRoamAttempt = RoamKind::roam(attempting_connection());
const RoamKind kReconnectAttempt = RoamKind::reconnect(attempting_connection());
// The reason text defaults to empty, which is what every success row expects.
RoamKind roam_done(Out kind, std::string why = {}) { return RoamKind::roam(resolved({kind, std::move(why)})); }
RoamKind reconnect_done(Out kind, std::string why = {}) { return RoamKind::reconnect(resolved({kind, std::move(why)})); }

// A row whose to is nullopt expects step_roam_state to report no change, not a return to Init.
struct Row {
  const char* name;
  RoamKind from;
  RoamInput input;
  std::optional<RoamKind> to;
};

// Covers the regular transitions first and then the inputs each state ignores, including any input
// to a resolved state.
TEST(RoamState, EveryTransitionOfTheTable) {
  const std::vector<Row> rows = {
      {"init, roam start", kInit, in(In::MsmRoamingStart), kRoamAttempt},
      {"init, connection start", kInit, in(In::AcmConnectionStart), kReconnectAttempt},
      {"roam attempt, authenticating", kRoamAttempt, in(In::MsmAuthenticating), roam_auth(0)},
      {"roam attempt, disconnected", kRoamAttempt, msm_disconnected(5), kInit},
      {"roam auth 0, end", roam_auth(0), in(In::MsmRoamingEnd), roam_done(Out::UnqualifiedSuccess)},
      {"roam auth 3, end", roam_auth(3), in(In::MsmRoamingEnd), roam_done(Out::QualifiedSuccess)},
      {"roam auth, disconnected with text", roam_auth(1), msm_disconnected(5), roam_done(Out::Failed, "The network is not available")},
      {"roam auth, disconnected, empty text", roam_auth(0), msm_disconnected(0), roam_done(Out::Failed, "")},
      {"roam auth, disconnected, no text", roam_auth(0), msm_disconnected(77), roam_done(Out::Failed, "Media Specific Module error code 77")},
      {"roam auth, disconnected, no data", roam_auth(0), msm_disconnected(std::nullopt), roam_done(Out::Failed, "No error code returned")},
      {"roam auth, roam start again", roam_auth(4), in(In::MsmRoamingStart), roam_auth(5)},
      {"reconnect attempt, authenticating", kReconnectAttempt, in(In::MsmAuthenticating), reconnect_auth(0)},
      {"reconnect auth, authenticating again", reconnect_auth(2), in(In::MsmAuthenticating), reconnect_auth(3)},
      {"reconnect auth 0, complete", reconnect_auth(0), connection_complete(0), reconnect_done(Out::UnqualifiedSuccess)},
      {"reconnect auth 2, complete", reconnect_auth(2), connection_complete(0), reconnect_done(Out::QualifiedSuccess)},
      {"reconnect auth, failed with text", reconnect_auth(0), connection_complete(5), reconnect_done(Out::Failed, "The network is not available")},
      {"reconnect auth, failed, no text", reconnect_auth(0), connection_complete(12), reconnect_done(Out::Failed, "Auto Configuration Module error code 12")},
      // Nothing changes.
      {"init, roam end", kInit, in(In::MsmRoamingEnd), std::nullopt},
      {"init, connection complete", kInit, connection_complete(0), std::nullopt},
      {"init, authenticating", kInit, in(In::MsmAuthenticating), std::nullopt},
      {"roam auth, authenticating again", roam_auth(1), in(In::MsmAuthenticating), std::nullopt},
      {"roam, connection complete", roam_auth(1), connection_complete(0), std::nullopt},
      {"reconnect, roam end", reconnect_auth(0), in(In::MsmRoamingEnd), std::nullopt},
      {"reconnect, disconnected", reconnect_auth(0), msm_disconnected(5), std::nullopt},
      {"roam attempt, roam start again", kRoamAttempt, in(In::MsmRoamingStart), std::nullopt},
      {"reconnect attempt, connection start again", kReconnectAttempt, in(In::AcmConnectionStart), std::nullopt},
      {"terminal state", roam_done(Out::UnqualifiedSuccess), in(In::MsmRoamingStart), std::nullopt},
  };
  // SCOPED_TRACE puts the row name into any failure, since the table shares one EXPECT_EQ.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(step_roam_state(row.from, row.input, reason_text), row.to);
  }
}

// A path whose closing notification went missing never holds the tracker: a new start begins
// afresh, and a completion of the followed path resolves it without an authentication seen.
TEST(RoamState, ANewStartRestartsAndACompletionResolvesFromAnyStateOfItsPath) {
  // These rows show that neither path needs an authentication before it resolves, and that either
  // start input leaves any state of the other path or of its own authenticating stage for a fresh
  // attempt.
  const std::vector<Row> rows = {
      {"roam attempt, end without authentication", kRoamAttempt, in(In::MsmRoamingEnd), roam_done(Out::UnqualifiedSuccess)},
      {"reconnect attempt, complete without authentication", kReconnectAttempt, connection_complete(0), reconnect_done(Out::UnqualifiedSuccess)},
      {"reconnect attempt, failed without authentication", kReconnectAttempt, connection_complete(5), reconnect_done(Out::Failed, "The network is not available")},
      {"roam attempt, connection start", kRoamAttempt, in(In::AcmConnectionStart), kReconnectAttempt},
      {"roam auth, connection start", roam_auth(2), in(In::AcmConnectionStart), kReconnectAttempt},
      {"reconnect attempt, roam start", kReconnectAttempt, in(In::MsmRoamingStart), kRoamAttempt},
      {"reconnect auth, roam start", reconnect_auth(1), in(In::MsmRoamingStart), kRoamAttempt},
      {"reconnect auth, connection start", reconnect_auth(1), in(In::AcmConnectionStart), kReconnectAttempt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(step_roam_state(row.from, row.input, reason_text), row.to);
  }
}

// The count is a std::uint8_t, so 256 repeated starts bring roam_auth(0) back to roam_auth(0), and
// ending then reports UnqualifiedSuccess as if no retry had happened.
TEST(RoamState, TheRetryCountWrapsAfter255) {
  RoamKind state = roam_auth(0);
  for (int i = 0; i < 256; ++i) state = step_roam_state(state, in(In::MsmRoamingStart), reason_text).value();
  EXPECT_EQ(state, roam_auth(0));
  EXPECT_EQ(step_roam_state(state, in(In::MsmRoamingEnd), reason_text), roam_done(Out::UnqualifiedSuccess));
  // 255 plus one wraps to 0 rather than failing or saturating.
  state = roam_auth(255);
  EXPECT_EQ(step_roam_state(state, in(In::MsmRoamingStart), reason_text), roam_auth(0));
}

// Each state prints as its path name wrapping the nested stage, with the authentication count and
// the outcome inside parentheses.
TEST(RoamState, TextFormsAndTheEventsOfTerminalStates) {
  EXPECT_EQ(text(kInit), "Init");
  EXPECT_EQ(text(kRoamAttempt), "Roam(AttemptingConnection)");
  EXPECT_EQ(text(reconnect_auth(2)), "Reconnect(Authenticating(2))");
  EXPECT_EQ(text(roam_done(Out::QualifiedSuccess)), "Roam(Resolved(QualifiedSuccess))");
  // A failure message is printed in quotes with its own quotes escaped, so the C++ text say "no"
  // appears as Failed("say \"no\"").
  EXPECT_EQ(text(roam_done(Out::Failed, "say \"no\"")), "Roam(Resolved(Failed(\"say \\\"no\\\"\")))");

  // message nullopt means the event must have no message at all, which differs from an empty one.
  struct Case {
    RoamKind state;
    tarnwick::RoamReason reason;
    std::optional<std::string> message;
  };
  // Both kinds of success map to the same completed reason without a message, while a failure
  // carries its text even when that text is empty.
  for (const Case& c : {Case{roam_done(Out::UnqualifiedSuccess), tarnwick::ROAM_REASON_ROAM_COMPLETED, std::nullopt},
                        Case{roam_done(Out::QualifiedSuccess), tarnwick::ROAM_REASON_ROAM_COMPLETED, std::nullopt},
                        Case{roam_done(Out::Failed, "why"), tarnwick::ROAM_REASON_ROAM_FAILED_RETRYING, "why"},
                        Case{reconnect_done(Out::QualifiedSuccess), tarnwick::ROAM_REASON_CONNECTION_COMPLETED, std::nullopt},
                        Case{reconnect_done(Out::Failed, ""), tarnwick::ROAM_REASON_CONNECTION_FAILED, ""}}) {
    SCOPED_TRACE(text(c.state));
    // roam_event_from returns something testable as bool, empty for states that are not resolved.
    auto event = roam_event_from(c.state);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->reason(), c.reason);
    EXPECT_EQ(event->has_message(), c.message.has_value());
    if (c.message) {
      EXPECT_EQ(event->message(), *c.message);
    }
  }
  // Only resolved states yield an event: an authenticating state or Init yields none.
  EXPECT_FALSE(roam_event_from(roam_auth(0)));
  EXPECT_FALSE(roam_event_from(kInit));
}

}  // namespace
