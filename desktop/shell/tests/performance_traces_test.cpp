/*
 * Checks that spans at Info level and above reach the fake ingest as one transaction per trace,
 * with its nested spans, times, filtered data and the trace context of errors raised inside them,
 * and checks how the traces sample rate is set and applied. TracingReporter wires a reporter to a
 * FakeIngest and registers one sink as both log sink and span observer for as long as it lives.
 * Each test opens spans inside its scope, flushes, and lets it unregister before reading what the
 * ingest received. of_type then splits the received items by item type and keeps their payloads.
 */
#include "desktop/shell/src/utils/logging/performance_traces.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "desktop/shell/src/utils/logging/error_reporting.hpp"
#include "desktop/shell/tests/fake_ingest.hpp"
#include "runtime/src/utils/log_spans.hpp"

namespace tarnwick_desktop::logging::performance_traces {
namespace {

using namespace std::chrono;
using nlohmann::json;
using tarnwick_desktop::test_peers::FakeIngest;
namespace log = tarnwick::log;
using log::Level;

// A reporter with the given traces sample rate, told of every span and event while it lives.
struct TracingReporter {
  // A fixed start, moved only by advance, makes every timestamp exact: the transaction below ends
  // at 5 + 20 + 1 = 26 ms past eight.
  tarnwick::utils::ManualWallClock clock{sys_days{2024y / June / 11} + 8h};
  std::unique_ptr<error_reporting::ErrorReporter> reporter;
  std::shared_ptr<error_reporting::ErrorReportingSink> sink;

  TracingReporter(const FakeIngest& ingest, double rate, tarnwick::utils::RandomSource& chance) {
    error_reporting::ErrorReportingSettings s{ingest.dsn(), "qev-agent@1.42.0", "production"};
    s.traces_sample_rate = rate;
    reporter = std::make_unique<error_reporting::ErrorReporter>(s, *error_reporting::parse_dsn(ingest.dsn()), clock,
                                                                error_reporting::curl_transport(), chance);
    // The no-op deleter gives the sink a shared_ptr to the reporter without owning it; reporter
    // stays owned here, and members are destroyed in reverse declaration order (sink before
    // reporter) after the destructor has unregistered the sink.
    sink = std::make_shared<error_reporting::ErrorReportingSink>(std::shared_ptr<error_reporting::ErrorReporter>(
        reporter.get(), [](error_reporting::ErrorReporter*) {}));
    // One object receives the log events, which become error events, and the span openings and
    // closings, which become the trace.
    log::add_sink(sink);
    log::add_span_observer(sink);
  }
  // Unregisters in reverse order of registration, so nothing logged after the test reaches a sink
  // whose reporter is about to be destroyed.
  ~TracingReporter() {
    log::remove_span_observer(sink);
    log::remove_sink(sink);
  }
};

// Each received item is a header plus a payload; this keeps, in arrival order, each payload whose
// header type matches, e.g. "transaction" or "event".
std::vector<json> of_type(const std::vector<json>& got, const std::string& type) {
  std::vector<json> out;
  for (const auto& r : got) {
    if (r["item"]["type"] == type) out.push_back(r["payload"]);
  }
  return out;
}

// Info-and-above spans form the trace: the outermost is the transaction, the others its spans,
// each under its nearest followed ancestor; an error inside names the span it happened in.
TEST(PerformanceTraces, RecordedTraceIsSentAsATransaction) {
  FakeIngest ingest;
  ASSERT_GT(ingest.port, 0);
  // With rate 1.0 every trace is kept whatever the draw, as the high draw in the next test shows.
  tarnwick::utils::SequenceRandom always({0});
  {
    TracingReporter t(ingest, 1.0, always);
    {
      // The outermost followed span becomes the transaction.
      log::LeveledSpan cycle(Level::Info, "tarnwick::runner", "cycle", {{"id", "7"}});
      t.clock.advance(5ms);
      {
        // Debug is below Info, so this span is not followed and the probe's parent skips it to
        // reach cycle.
        log::LeveledSpan quiet(Level::Debug, "tarnwick::runner", "quiet");
        // Span fields travel as span data, with this key's value replaced by "[Filtered]".
        log::LeveledSpan probe(Level::Info, "pal::ping", "probe", {{"api_token", "s3cr3t"}});
        t.clock.advance(20ms);
        // Logged while probe is the innermost open followed span, so the event carries probe's
        // span id.
        log::error("pal::ping", "Ping failed");
      }
      // Opened after probe closed, directly under cycle; Warn is above Info, so it is recorded as
      // the second span.
      log::LeveledSpan upload(Level::Warn, "tarnwick::uploader", "upload");
      t.clock.advance(1ms);
    }
    // cycle has closed by now, so this error is sent without a trace context.
    log::error("pal::ping", "outside any trace");
    // Flushed while the reporter is still registered, so both errors and the transaction are
    // delivered before received is read.
    t.reporter->flush();
  }
  const auto got = ingest.received();
  const auto transactions = of_type(got, "transaction");
  const auto errors = of_type(got, "event");
  ASSERT_EQ(transactions.size(), 1u);
  ASSERT_EQ(errors.size(), 2u);
  const json& tx = transactions[0];
  EXPECT_EQ(tx["type"], "transaction");
  EXPECT_EQ(tx["transaction"], "cycle");
  EXPECT_EQ(tx["release"], "qev-agent@1.42.0");
  EXPECT_EQ(tx["start_timestamp"], "2024-06-11T08:00:00+00:00");
  EXPECT_EQ(tx["timestamp"], "2024-06-11T08:00:00.026+00:00");
  const json& trace = tx["contexts"]["trace"];
  // Ids are random, so only their lengths are checked: 32 characters for the trace, 16 for a span.
  EXPECT_EQ(trace["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(trace["span_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(trace["op"], "cycle");
  ASSERT_EQ(tx["spans"].size(), 2u);
  const json& probe = tx["spans"][0];
  EXPECT_EQ(probe["op"], "probe");
  EXPECT_EQ(probe["parent_span_id"], trace["span_id"]);  // the debug span between is not followed
  EXPECT_EQ(probe["trace_id"], trace["trace_id"]);
  EXPECT_EQ(probe["data"], (json{{"api_token", "[Filtered]"}}));
  // probe opened after the first 5 ms advance and closed after the 20 ms one.
  EXPECT_EQ(probe["start_timestamp"], "2024-06-11T08:00:00.005+00:00");
  EXPECT_EQ(probe["timestamp"], "2024-06-11T08:00:00.025+00:00");
  EXPECT_EQ(tx["spans"][1]["op"], "upload");
  EXPECT_EQ(tx["spans"][1]["parent_span_id"], trace["span_id"]);
  // The error's context holds exactly the trace id and probe's span id.
  EXPECT_EQ(errors[0]["contexts"]["trace"], (json{{"trace_id", trace["trace_id"]}, {"span_id", probe["span_id"]}}));
  EXPECT_FALSE(errors[1]["contexts"].contains("trace"));
}

// The sample rate decides once per trace: 0 sends none (the default), 1 every one, in between by chance.
TEST(PerformanceTraces, SampleRateDecidesPerTrace) {
  // The two extreme draws: at rate 0.5 a low draw keeps a trace and a high one drops it.
  const std::uint64_t low = 0, high = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double rate;
    std::vector<std::uint64_t> chances;
    std::size_t sent;
  };
  // Three traces each: rate 0 drops them even with a low draw, rate 1 keeps them even with a high
  // one, and at 0.5 the draws low, high, low keep the first and third, giving 2.
  const Case cases[] = {{0.0, {low}, 0}, {1.0, {high}, 3}, {0.5, {low, high, low}, 2}};
  // Tracing is off unless a rate is set.
  EXPECT_EQ(error_reporting::ErrorReportingSettings{}.traces_sample_rate, 0.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeIngest ingest;
    ASSERT_GT(ingest.port, 0);
    tarnwick::utils::SequenceRandom chance(c.chances);
    {
      TracingReporter t(ingest, c.rate, chance);
      for (int i = 0; i < 3; ++i) {
        // The child is a span of the root's trace, so three iterations make at most three
        // transactions.
        log::LeveledSpan root(Level::Info, "tarnwick::runner", "cycle");
        log::LeveledSpan child(Level::Info, "tarnwick::runner", "step");
      }
      t.reporter->flush();
    }
    EXPECT_EQ(of_type(ingest.received(), "transaction").size(), c.sent);
  }
}

TEST(PerformanceTraces, SampleRateSetting) {
  struct Case {
    std::string text;
    std::optional<double> rate;
  };
  // Only plain numbers from 0 to 1 are accepted; a leading space, trailing characters, NaN, empty
  // text and values outside the range all give no rate.
  const Case cases[] = {{"0", 0.0}, {"1", 1.0}, {"0.25", 0.25}, {" 0.5", std::nullopt}, {"1.5", std::nullopt},
                        {"-0.1", std::nullopt}, {"nan", std::nullopt}, {"", std::nullopt}, {"0.5x", std::nullopt}};
  for (const auto& c : cases) {
    const auto got = error_reporting::parse_sample_rate(c.text);
    ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.text;
    if (c.rate) {
      EXPECT_EQ(*got, *c.rate) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarnwick_desktop::logging::performance_traces
