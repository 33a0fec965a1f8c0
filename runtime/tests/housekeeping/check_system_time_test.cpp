/*
 * Tests check_system_time against a loopback UDP server that answers the one NTP request it gets
 * in a chosen way. serve_once builds a version 4 server reply whose transmit seconds are the fixed
 * local time plus a skew, and spoils one field when asked. run_check runs a single check against
 * that server with a manual wall clock and keeps only the log events from the check's own target.
 * The check returns true for out of sync, and each failure case must yield false with exactly one
 * log event.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <string>

#include "runtime/src/utils/check_system_time/check_system_time.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::check_system_time {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// What the loopback NTP server does with the one request it receives.
enum class Answer { Proper, Silent, FromOtherPort, Short, WrongOrigin, ClientMode, Version3, Stratum0 };

// Seconds between the NTP epoch and the Unix epoch.
constexpr std::uint32_t ntp_epoch_offset = 2208988800u;
const auto local_now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(5) + 250ms;

asio::awaitable<void> serve_once(udp::socket& server, udp::socket& other, Answer answer, std::int64_t skew_seconds) {
  std::array<std::uint8_t, 48> request{};
  udp::endpoint client;
  co_await server.async_receive_from(asio::buffer(request), client, asio::use_awaitable);
  if (answer == Answer::Silent) co_return;
  std::array<std::uint8_t, 48> reply{};
  // Version 4 goes in bits 3 to 5 and mode 4, server, in the low three bits; the next byte sets
  // stratum 2.
  reply[0] = (4 << 3) | 4;
  reply[1] = 2;
  std::copy(request.begin() + 40, request.end(), reply.begin() + 24);  // originate = client's transmit
  // The fraction bytes stay zero, so the reply's time is local_now's whole second plus the skew,
  // while the local clock sits 250 ms past that second.
  const auto unix_seconds = std::chrono::floor<std::chrono::seconds>(local_now).time_since_epoch().count() + skew_seconds;
  const auto ntp_seconds = static_cast<std::uint32_t>(unix_seconds + ntp_epoch_offset);
  // Writes the 32-bit seconds big-endian into bytes 40 to 43, the transmit timestamp's seconds.
  for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(ntp_seconds >> (24 - 8 * i));
  std::size_t length = reply.size();
  switch (answer) {
    case Answer::Short: length = 47; break;
    // Flips the lowest bit of the originate's last byte, so it no longer matches what the client
    // sent.
    case Answer::WrongOrigin: reply[31] ^= 1; break;
    case Answer::ClientMode: reply[0] = (4 << 3) | 3; break;
    case Answer::Version3: reply[0] = (3 << 3) | 4; break;
    case Answer::Stratum0: reply[1] = 0; break;
    default: break;
  }
  // Replying from a second socket changes the source port of the answer.
  udp::socket& from = answer == Answer::FromOtherPort ? other : server;
  co_await from.async_send_to(asio::buffer(reply.data(), length), client, asio::use_awaitable);
}

struct Outcome {
  // Starts true, so a check that never completes fails each test that expects false.
  bool out_of_sync = true;
  std::vector<log::Event> events;
};

// Runs one check against a loopback server; `closed` points it at a port nobody listens on.
Outcome run_check(Answer answer, std::int64_t skew_seconds, bool closed = false) {
  asio::io_context io;
  // Port 0 lets the system pick a free loopback port.
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket other(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  NtpServer ntp{"127.0.0.1", server.local_endpoint().port(), 200ms};
  if (closed) {
    // Closing frees the port, so the request is sent to a port with no listener.
    server.close();
  } else {
    asio::co_spawn(io, serve_once(server, other, answer, skew_seconds), asio::detached);
  }
  ManualWallClock wall(local_now);
  log::Capture capture;
  Outcome outcome;
  asio::co_spawn(io, check_system_time(ntp, wall), [&](std::exception_ptr e, bool result) {
    // Rethrowing carries a failure out of io.run() into the test.
    if (e) std::rethrow_exception(e);
    outcome.out_of_sync = result;
  });
  io.run();
  for (const auto& event : capture.events()) {
    if (event.target == "tarnwick::utils::check_system_time") outcome.events.push_back(event);
  }
  return outcome;
}

TEST(CheckSystemTime, OffsetAboveThreeHundredSecondsIsOutOfSync) {
  // An offset of 300 seconds either way is still in sync, one second more is out of sync, and
  // neither case logs anything.
  for (std::int64_t skew : {301, -301}) {
    auto o = run_check(Answer::Proper, skew);
    EXPECT_TRUE(o.out_of_sync) << skew;
    EXPECT_TRUE(o.events.empty());
  }
  for (std::int64_t skew : {300, -300, 0}) {
    auto o = run_check(Answer::Proper, skew);
    EXPECT_FALSE(o.out_of_sync) << skew;
    EXPECT_TRUE(o.events.empty());
  }
}

TEST(CheckSystemTime, EveryFailureIsUndecidedWithItsText) {
  const std::string warn = "Allowable NTP error while checking system time. Unable to determine if system time is out of sync.";
  const std::string error = "Error while checking system time. Unable to determine if system time is out of sync.";
  const std::string network = "NTP allowable error: Network error while querying NTP server";
  struct Case {
    const char* name;
    Answer answer;
    bool closed;
    log::Level level;
    std::string e;
  };
  const Case cases[] = {
      {"closed port", Answer::Proper, true, log::Level::Warn, network},
      {"time-out", Answer::Silent, false, log::Level::Warn, network},
      {"another address", Answer::FromOtherPort, false, log::Level::Error, "NTP related error: NTP error: ResponseAddressMismatch"},
      {"wrong length", Answer::Short, false, log::Level::Error, "NTP related error: NTP error: IncorrectPayload"},
      {"originate", Answer::WrongOrigin, false, log::Level::Error, "NTP related error: NTP error: IncorrectOriginTimestamp"},
      {"mode", Answer::ClientMode, false, log::Level::Error, "NTP related error: NTP error: IncorrectMode"},
      {"version", Answer::Version3, false, log::Level::Error, "NTP related error: NTP error: IncorrectResponseVersion"},
      {"stratum 0", Answer::Stratum0, false, log::Level::Error, "NTP related error: NTP error: IncorrectStratumHeaders"},
  };
  for (const auto& c : cases) {
    // Far off the server's clock: a wrong verdict would say "out of sync".
    auto o = run_check(c.answer, 100000, c.closed);
    // Every failure leaves the check undecided, reported as not out of sync.
    EXPECT_FALSE(o.out_of_sync) << c.name;
    ASSERT_EQ(o.events.size(), 1u) << c.name;
    EXPECT_EQ(o.events[0].level, c.level) << c.name;
    // Network failures log the warning text and protocol failures the error text; the "e" field
    // names the cause.
    EXPECT_EQ(o.events[0].message, c.level == log::Level::Warn ? warn : error) << c.name;
    ASSERT_NE(o.events[0].field("e"), nullptr);
    EXPECT_EQ(*o.events[0].field("e"), c.e) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::utils::check_system_time
