/*
 * Tests ErrorReporter, which turns error log events into envelope uploads to a local FakeIngest.
 * It covers the scope's tags and user, breadcrumbs built from earlier lower-level events, the
 * cutting of long messages, once-per-UTC-day deduplication, and the stripping of URL queries and
 * secret-named fields. Each reporter test captures events and then calls flush before reading
 * ingest.received(), so every send has finished before the assertions. The later tests fill the
 * scope from a stored device read through a vault, and run the reporter behind LoggingSystem and
 * the global log.
 */
#include "desktop/shell/src/utils/logging/error_reporting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "desktop/shell/src/utils/logging/logging_start.hpp"
#include "desktop/shell/tests/fake_ingest.hpp"
#include "desktop/shell/tests/fake_vault.hpp"

namespace tarnwick_desktop::logging::error_reporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
namespace log = tarnwick::log;

using tarnwick_desktop::test_peers::FakeIngest;

// Release and environment fixed here come back as "release" and "environment" in every payload.
ErrorReportingSettings settings(const std::string& dsn) { return {dsn, "qev-agent@1.42.0", "production"}; }

// An Error-level event at a fixed file and line; events at this level are the ones that become
// reports.
log::Event error(std::string target, std::string message, log::Fields fields = {}) {
  return {log::Level::Error, std::move(target), "f.cpp", 1, std::move(message), std::move(fields)};
}

// The Warn event becomes the only breadcrumb and the Debug one is dropped. The URL's query and
// fragment are stripped from both the message and the url field, and api_token is replaced by
// "[Filtered]".
TEST(ErrorReporting, EnvelopeWithScopeBreadcrumbsAndNothingSecret) {
  FakeIngest ingest;
  ASSERT_GT(ingest.port, 0);
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 8h);
  ErrorReporter reporter(settings(ingest.dsn()), *parse_dsn(ingest.dsn()), clock);
  configure_error_scope(reporter.scope(), "6ba7b810-9dad-31d1-80b4-00c04fd430c8");
  reporter.scope().set_tag("customer_uid", "c-1");
  reporter.capture({log::Level::Warn, "pal::wifi", "f", 1, "Scan slow", {{"took_ms", "900"}}});
  reporter.capture({log::Level::Debug, "pal::wifi", "f", 1, "not a breadcrumb", {}});
  reporter.capture(error("tarnwick::api", "Upload failed for https://bucket.example/obj?X-Amz-Signature=abc",
                         {{"url", "https://bucket.example/obj?X-Amz-Signature=abc#frag"}, {"api_token", "s3cr3t"}, {"status", "403"}}));
  reporter.flush();
  const auto got = ingest.received();
  ASSERT_EQ(got.size(), 1u);
  const json& r = got[0];
  // The envelope path is built from the DSN's project id, and the auth header carries the key from
  // its user part.
  EXPECT_EQ(r["path"], "/api/42/envelope/");
  EXPECT_NE(r["auth"].get<std::string>().find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r["content_type"], "application/x-sentry-envelope");
  EXPECT_EQ(r["item"]["type"], "event");
  // The item header gives the byte length of the event payload that follows it.
  EXPECT_EQ(r["item"]["length"], r["payload_size"]);
  const json& p = r["payload"];
  EXPECT_EQ(r["header"]["event_id"], p["event_id"]);
  EXPECT_EQ(p["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(p["level"], "error");
  EXPECT_EQ(p["logger"], "tarnwick::api");
  EXPECT_EQ(p["release"], "qev-agent@1.42.0");
  EXPECT_EQ(p["environment"], "production");
  // configure_error_scope sets device_uid and the user id; set_tag adds customer_uid beside it.
  EXPECT_EQ(p["tags"], (json{{"device_uid", "6ba7b810-9dad-31d1-80b4-00c04fd430c8"}, {"customer_uid", "c-1"}}));
  EXPECT_EQ(p["user"], (json{{"id", "6ba7b810-9dad-31d1-80b4-00c04fd430c8"}}));
  EXPECT_EQ(p["message"]["formatted"], "Upload failed for https://bucket.example/obj");
  EXPECT_EQ(p["extra"], (json{{"url", "https://bucket.example/obj"}, {"api_token", "[Filtered]"}, {"status", "403"}}));
  ASSERT_EQ(p["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(p["breadcrumbs"]["values"][0]["message"], "Scan slow");
  EXPECT_EQ(p["breadcrumbs"]["values"][0]["level"], "warning");
  EXPECT_EQ(p["breadcrumbs"]["values"][0]["category"], "pal::wifi");
  // The trace ends where the error was raised, named from the debug information.
  const json& frames = p["threads"]["values"][0]["stacktrace"]["frames"];
  // More than one frame, so the callers of the raising frame are kept too.
  ASSERT_GT(frames.size(), 1u);
  EXPECT_NE(frames.back()["function"].get<std::string>().find("EnvelopeWithScopeBreadcrumbsAndNothingSecret_Test::TestBody"),
            std::string::npos)
      << frames.back();
  EXPECT_TRUE(frames.back()["filename"].get<std::string>().ends_with("desktop/shell/tests/error_reporting_test.cpp"));
  EXPECT_GT(frames.back()["lineno"].get<int>(), 0);
  // Searching the raw stored bytes catches a secret left anywhere in the envelope, not only in the
  // fields checked above.
  std::ifstream in(ingest.file);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(raw.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(raw.find("X-Amz-Signature"), std::string::npos);
}

// long_text is "a" followed by 50000 two-byte characters, so any cut at a byte limit risks
// splitting one; a message of exactly kMessageBytesKept bytes must stay whole, with no marker.
TEST(ErrorReporting, ALongBreadcrumbIsCutWithAMarker) {
  FakeIngest ingest;
  ASSERT_GT(ingest.port, 0);
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 8h);
  ErrorReporter reporter(settings(ingest.dsn()), *parse_dsn(ingest.dsn()), clock);
  std::string long_text = "a";
  for (int i = 0; i < 50000; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  const std::string exact(kMessageBytesKept, 'b');
  reporter.capture({log::Level::Info, "script", "f", 1, long_text, {}});
  reporter.capture({log::Level::Warn, "script", "f", 1, exact, {}});
  reporter.capture(error("tarnwick::api", "Upload failed"));
  reporter.flush();
  const auto got = ingest.received();
  ASSERT_EQ(got.size(), 1u);
  const json& crumbs = got[0]["payload"]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  const std::string cut = crumbs[0]["message"];
  EXPECT_LE(cut.size(), kMessageBytesKept);
  // The cut may end up to 7 bytes under the limit, to stay on a character boundary with room for
  // the marker.
  EXPECT_GT(cut.size(), kMessageBytesKept - 8);
  ASSERT_TRUE(cut.ends_with(kMessageCutMarker));
  const std::string kept = cut.substr(0, cut.size() - kMessageCutMarker.size());
  EXPECT_EQ(kept, long_text.substr(0, kept.size()));
  EXPECT_EQ(kept.size() % 2, 1u);  // "a" and whole two-byte characters
  EXPECT_EQ(crumbs[1]["message"], exact);
}

// The first two messages are the same once cut to kMessageBytesKept, so the daily key, taken from
// the cut text, counts them as one report; the third differs in its first byte and is reported.
TEST(ErrorReporting, ALongErrorIsReportedCutAndKeyedOnWhatIsKept) {
  FakeIngest ingest;
  ASSERT_GT(ingest.port, 0);
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 8h);
  ErrorReporter reporter(settings(ingest.dsn()), *parse_dsn(ingest.dsn()), clock);
  const std::string head(2 * kMessageBytesKept, 'e');
  reporter.capture(error("script", head + " first"));
  reporter.capture(error("script", head + " second"));  // the same once cut: already reported today
  reporter.capture(error("script", "f" + head));
  reporter.flush();
  const auto got = ingest.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [report, first] : {std::pair{got[0], 'e'}, std::pair{got[1], 'f'}}) {
    const std::string message = report["payload"]["message"]["formatted"];
    EXPECT_EQ(message.size(), kMessageBytesKept);
    EXPECT_EQ(message.front(), first);
    // After the first byte each message is all 'e', so the byte just before the marker is still
    // 'e'.
    EXPECT_TRUE(message.ends_with(std::string("e") + std::string(kMessageCutMarker)));
  }
}

// A repeat of the same logger and message on the same UTC day is dropped, and another logger
// counts as distinct. Debug capture records the reporter's decisions: one skip and four sends.
TEST(ErrorReporting, EachDistinctReportOncePerUtcDay) {
  FakeIngest ingest;
  ASSERT_GT(ingest.port, 0);
  // One minute before midnight UTC, so advancing two minutes crosses into the next day.
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 15} + 23h + 59min);
  log::Capture capture(log::Level::Debug);
  {
    ErrorReporter reporter(settings(ingest.dsn()), *parse_dsn(ingest.dsn()), clock);
    reporter.capture(error("tarnwick::a", "boom"));
    reporter.capture(error("tarnwick::a", "boom"));  // dropped
    reporter.capture(error("tarnwick::b", "boom"));  // another logger
    clock.advance(2min);                             // 00:01 the next day
    reporter.capture(error("tarnwick::a", "boom"));
    // Same day of the month, one month on: a key on the day number alone would drop this one.
    clock.set(sys_days{2024y / July / 16} + 1h);  // a month later, same day of month
    reporter.capture(error("tarnwick::a", "boom"));
    reporter.capture({log::Level::Info, "tarnwick::a", "f", 1, "never a report", {}});
    reporter.flush();
  }
  std::vector<std::string> loggers;
  for (const auto& r : ingest.received()) loggers.push_back(r["payload"]["logger"]);
  EXPECT_EQ(loggers, (std::vector<std::string>{"tarnwick::a", "tarnwick::b", "tarnwick::a", "tarnwick::a"}));
  EXPECT_EQ(capture.with_message("Event has been seen today, skipping sending to Sentry").size(), 1u);
  EXPECT_EQ(capture.with_message("Event has not been seen today, sending to Sentry").size(), 4u);
  for (const auto& e : capture.with_message("Event has not been seen today, sending to Sentry")) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "tarnwick_desktop::utils::logging::logging_system");
  }
}

// A report the ingest refused was not reported: the same error later that day goes out.
TEST(ErrorReporting, FailedSendIsNotCountedForTheDay) {
  // Refuses one request with HTTP status 500, as the warning checked below shows.
  FakeIngest ingest(1);
  ASSERT_GT(ingest.port, 0);
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 8h);
  log::Capture capture(log::Level::Warn);
  ErrorReporter reporter(settings(ingest.dsn()), *parse_dsn(ingest.dsn()), clock);
  reporter.capture(error("tarnwick::a", "boom"));
  reporter.flush();
  reporter.capture(error("tarnwick::a", "boom"));
  reporter.flush();
  reporter.capture(error("tarnwick::a", "boom"));  // sent once now: dropped
  reporter.flush();
  // received() holds the refused request as well as the accepted one; the third capture sent
  // nothing.
  EXPECT_EQ(ingest.received().size(), 2u);
  ASSERT_EQ(capture.with_message("Failed to send an error report").size(), 1u);
  EXPECT_EQ(*capture.with_message("Failed to send an error report")[0].field("err"), "HTTP status 500");
}

// The stored device's identifiers join the scope at start when a device is stored; without one,
// or when it cannot be read, only the device UID and the user are set.
TEST(ErrorReporting, ScopeAtStartReadsTheStoredDevice) {
  using Tags = std::map<std::string, std::string>;
  // Each case builds a fresh Scope. The user id is always the device UID; only a reader that
  // returns ids adds customer_uid and sensor_gateway_url.
  const std::string uid = "6ba7b810-9dad-31d1-80b4-00c04fd430c8";
  struct Case {
    const char* name;
    StoredDeviceReader reader;
    Tags tags;
  };
  const Case cases[] = {
      {"no reader", {}, {{"device_uid", uid}}},
      {"none stored", [] { return std::optional<StoredDeviceIds>(); }, {{"device_uid", uid}}},
      {"stored",
       [] { return std::optional<StoredDeviceIds>({"0f8fad5b-d9cb-469f-a165-70867728950e", "https://gw.example/x"}); },
       {{"device_uid", uid},
        {"customer_uid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"sensor_gateway_url", "https://gw.example/x"}}},
  };
  for (const auto& c : cases) {
    Scope scope;
    configure_error_scope(scope, uid, c.reader);
    EXPECT_EQ(scope.tags(), c.tags) << c.name;
    EXPECT_EQ(scope.user_id(), uid) << c.name;
  }
}

// The program's reader takes the stored device from the vault; absent or unreadable, none.
TEST(ErrorReporting, StoredDeviceReaderReadsTheVault) {
  // failing_reads names vault keys whose read fails; one failing key makes the reader return
  // nothing instead of part of the ids.
  struct Case {
    const char* name;
    std::map<std::string, std::string> secrets;
    std::set<std::string> failing;
    std::optional<std::string> customer_uid;
  };
  const std::map<std::string, std::string> stored = {{"customer_name", "Acme"},
                                                     {"customer_uid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                     {"device_uid", "6ba7b810-9dad-31d1-80b4-00c04fd430c8"},
                                                     {"sensor_gateway_url", "https://gw.example/x"}};
  const Case cases[] = {
      {"stored", stored, {}, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"none stored", {}, {}, std::nullopt},
      {"vault unreadable", stored, {"customer_uid"}, std::nullopt},
  };
  for (const auto& c : cases) {
    tarnwick_desktop::testing_support::FakeVault vault;
    vault.secrets = c.secrets;
    vault.failing_reads = c.failing;
    // stored_device_reader returns a reader; the trailing () runs it at once against the fake
    // vault.
    const auto ids = logging_system::stored_device_reader(vault.access())();
    ASSERT_EQ(ids.has_value(), c.customer_uid.has_value()) << c.name;
    if (ids) {
      EXPECT_EQ(ids->customer_uid, *c.customer_uid);
      EXPECT_EQ(ids->sensor_gateway_url, "https://gw.example/x");
    }
  }
}

TEST(ErrorReporting, AddressesAndStripping) {
  // An https address with a key before '@' and a numeric project id; the envelope URL is the host
  // with /api/<id>/envelope/.
  auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4506");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.io/api/4506/envelope/");
  // Rejected: empty, an ftp scheme, no key, no project id, and an id that is not a number.
  for (std::string_view bad : {"", "ftp://k@h/1", "https://h/1", "https://k@h/", "https://k@h/x1"}) {
    EXPECT_FALSE(parse_dsn(bad).has_value()) << bad;
  }
  EXPECT_EQ(strip_queries("GET https://a/b?c=d then http://e/f#g and httpx?y"), "GET https://a/b then http://e/f and httpx?y");
  EXPECT_EQ(strip_queries("\"https://a/?k\""), "\"https://a/\"");
  // Names like these are secret whatever their case, and their values are filtered, as api_token
  // was above.
  EXPECT_TRUE(is_secret_name("Authorization"));
  EXPECT_TRUE(is_secret_name("provisioning_token"));
  EXPECT_FALSE(is_secret_name("status"));
}

// Through the logging system: error events of every target reach the ingest, whatever the file
// filter; the reporter's own failures and debug events never do.
TEST(ErrorReporting, LoggingSystemReportsErrorEventsOfAnyTarget) {
  FakeIngest ingest;
  ASSERT_GT(ingest.port, 0);
  // A log directory per process id, removed once the system has been destroyed.
  const fs::path dir = fs::temp_directory_path() / ("errsys_" + std::to_string(getpid()));
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 8h);
  logging_system::LoggingSettings s;
  s.log_dir = dir;
  s.headless = false;
  s.error_reporting = settings(ingest.dsn());
  logging_system::LoggingDependencies d;
  d.clock = &clock;
  // A fixed key, so no real key store is read for the log files.
  d.key_source = [] {
    return std::expected<encryption::Key, std::string>(
        encryption::Key{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x31, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
  };
  // Console output is discarded.
  d.stdout_writer = [](std::string) {};
  d.stored_device = [] { return std::optional<StoredDeviceIds>({"0f8fad5b-d9cb-469f-a165-70867728950e", "https://gw/x"}); };
  {
    // create fails with a message; install is what routes the global log calls below to the
    // reporter.
    auto system = logging_system::LoggingSystem::create(s, d);
    ASSERT_TRUE(system.has_value()) << system.error();
    (*system)->install();
    log::error("h2::codec", "stream reset");  // outside the file filter
    log::debug("tarnwick::x", "quiet");
    (*system)->reporter()->flush();
  }
  fs::remove_all(dir);
  // Only the h2::codec error reaches the ingest: the debug event is no report, and the stored
  // device's ids are in its tags.
  const auto got = ingest.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["payload"]["logger"], "h2::codec");
  EXPECT_EQ(got[0]["payload"]["tags"]["device_uid"], "6ba7b810-9dad-31d1-80b4-00c04fd430c8");
  EXPECT_EQ(got[0]["payload"]["tags"]["customer_uid"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(got[0]["payload"]["tags"]["sensor_gateway_url"], "https://gw/x");
  // The log facade and the reporter's own frames are not part of the trace.
  const json& frames = got[0]["payload"]["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back()["function"].get<std::string>().find("LoggingSystemReportsErrorEventsOfAnyTarget_Test::TestBody"),
            std::string::npos)
      << frames.back();
}

}  // namespace
}  // namespace tarnwick_desktop::logging::error_reporting
