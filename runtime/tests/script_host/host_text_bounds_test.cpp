// What a script hands the host besides its requests, through a real interpreter: the words it names
// things with are judged before they are copied and repeated only cut; its own data is passed on
// whole, copied once, and repeated in log lines only cut. Each case measures the process's peak
// above what it was before the run: the script's string itself (held by the engine) plus a bounded
// slack.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/runtimes/adapters/script_issue_store.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/log.hpp"
#include "testing/peak_growth.hpp"

namespace tarnwick::procedure::javascript::text_bounds {
namespace {

constexpr std::size_t kMiB = 1024u * 1024u;
constexpr std::string_view kCut = " [cut]";

// A 64 MiB string the engine holds once; every case hands it to the host.
const std::string kLong = "const s = 'w'.repeat(64 * 1048576);\n";

struct NoGlobalState : GlobalStateSource {
  TarnwickResult<GlobalStateSnapshot> get() const override {
    return std::unexpected(TarnwickError::global_state_not_initialized());
  }
};

struct NoAnswerDns : DnsTxtLookupCall {
  int calls = 0;
  void lookup(std::string, std::chrono::steady_clock::time_point, std::function<void(DnsTxtLookupOutcome)> done) override {
    ++calls;
    done(DnsTxtLookupOutcome{DnsTxtLookupOutcome::Empty{}});
  }
};

struct NoUploads : entity_uploader::EntitySink {
  void send_entity(entity_uploader::EntityType, std::string) override {}
  void spawn_pcap_retrieval(std::optional<std::string>, std::uint64_t, entity_uploader::PcapUploadType) override {}
};

struct ScriptRun {
  TarnwickResult<ExecutionResult> result;
  std::size_t growth_mib = 0;
  std::chrono::steady_clock::duration took{};
};

ScriptRun run_script(const std::string& script, std::uint64_t timeout_secs = 30,
               std::shared_ptr<NoAnswerDns> dns = std::make_shared<NoAnswerDns>()) {
  tarnwick::models::Context context;
  context.network_key = "net";
  Procedure procedure;
  procedure.script_id = "test";
  // The runtime's own issue tracker behind the look-up, which is where a code used to be copied.
  NoUploads uploads;
  entity_uploader::IssueTracker tracker(uploads, utils::system_wall_clock());
  HostServices services{std::make_shared<NoGlobalState>(), nullptr,
                        std::make_shared<runtimes::adapters::ScriptIssueStore>(tracker), std::move(dns),
                        qev::functions::pal::call_pal_host_function, nullptr};
  testing::PeakGrowth growth;
  const auto started = std::chrono::steady_clock::now();
  auto interpreter = Interpreter::create(context, procedure, DeviceConfig{}, services);
  if (!interpreter) return {std::unexpected(interpreter.error())};
  auto result = (*interpreter)->run_blocking(script, std::nullopt, timeout_secs);
  interpreter->reset();
  return {std::move(result), growth.mib(), std::chrono::steady_clock::now() - started};
}

std::string message_of(const TarnwickResult<ExecutionResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->succeeded()) return "success";
  return std::get<ExecutionResult::Failure>(r->value).message;
}

// The longest message among the captured events.
std::size_t longest_line(const log::Capture& capture) {
  std::size_t longest = 0;
  for (const auto& e : capture.events()) longest = std::max(longest, e.message.size());
  return longest;
}

TEST(HostTextBounds, AWordIsJudgedBeforeItIsCopiedAndRepeatedCut) {
  const std::string cut_word = std::string(256, 'w') + std::string(kCut);
  struct Case {
    std::string name;
    std::string script;
    std::string expected;    // the result message
    std::string log_line;    // an event that must be there, empty for none
  };
  const std::vector<Case> cases = {
      // Forty calls made before the first is awaited: each rejection waits for the job phase.
      {"pal command",
       kLong + "const calls = [];\n"
               "for (let i = 0; i < 40; i++) calls.push(_tarnwickCallPal(s, []));\n"
               "Promise.allSettled(calls).then(all => _tarnwickSetExecutionResult({message:\n"
               "  all.filter(o => o.status === 'rejected' && o.reason.message.includes(\"isn't handled by runtime\")).length\n"
               "  + ' ' + all[0].reason.message.length}));",
       "40 255", ""},
      {"log level", kLong + "_tarnwickLog('hello', s); _tarnwickSetExecutionResult({message: 'logged'});", "logged",
       "The Script failed to complete it's run Invalid log level specified " + cut_word},
      {"AS look-up address",
       kLong + "_tarnwickAsLookup(s).then(a => _tarnwickSetExecutionResult({message: a}));",
       R"({"success":false,"error":"Invalid IP address: )" + cut_word + R"("})", ""},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const ScriptRun run = run_script(c.script);
    EXPECT_EQ(message_of(run.result), c.expected) << c.name;
    // The engine's string, and no copy of it outside the engine.
    EXPECT_LE(run.growth_mib, 64u + 32u) << c.name;
    EXPECT_LE(longest_line(capture), 1024u) << c.name;
    if (!c.log_line.empty()) {
      EXPECT_EQ(capture.with_message(c.log_line).size(), 1u) << c.name;
    }
  }
}

TEST(HostTextBounds, ACommandNameTooLongForAnyCommandIsUnknownAndItsCutNameIsShown) {
  // The rejection's own text, before the engine cuts it to 255 bytes: the error the host gives.
  const std::string text = qev::functions::pal::script_error_message(
      qev::functions::pal::pal_command_from_name(std::string(100000, 'c')).error());
  EXPECT_EQ(text,
            "Error converting from 'TarnwickError' into js 'Error': Could not effectively interpret the script: "
            "PAL command called that isn't handled by runtime: " +
                std::string(256, 'c') + std::string(kCut));
}

TEST(HostTextBounds, ManyCallsWithALongNameEndWithinTheTimeOut) {
  const std::string script =
      "const s = 'n'.repeat(8 * 1048576);\n"
      "let rejected = 0;\n"
      "const calls = [];\n"
      "for (let i = 0; i < 200; i++) calls.push(_tarnwickCallPal(s, []).catch(() => { rejected++; }));\n"
      "Promise.all(calls).then(() => _tarnwickSetExecutionResult({message: String(rejected)}));";
  const ScriptRun run = run_script(script, 5);
  EXPECT_EQ(message_of(run.result), "200");
  EXPECT_LT(run.took, std::chrono::seconds(5));
  EXPECT_LE(run.growth_mib, 64u);
}

TEST(HostTextBounds, AScriptsOwnDataIsPassedOnWholeAndRepeatedCut) {
  const std::string kept = std::string(16384, 'w') + std::string(kCut);
  struct Case {
    std::string name;
    std::string script;
    std::size_t expected_size;  // of the result message, or of the run error's message
    std::string log_line;       // an event that must be there, empty for none
  };
  const std::string prefix = "Could not effectively interpret the script: ";
  const std::vector<Case> cases = {
      {"result message", kLong + "_tarnwickSetExecutionResult({message: s});", 64 * kMiB, ""},
      {"thrown error", kLong + "throw new Error(s);", prefix.size() + 64 * kMiB,
       "Script execution resulted in exception: " + kept},
      {"existing-issue code", kLong + "_tarnwickSetExecutionResult({message: String(_tarnwickGetExistingIssueUid(s))});",
       std::string_view("undefined").size(), ""},
      {"rejection reason", kLong + "Promise.reject(s);", prefix.size() + std::string_view("Script had unhandled promise rejection(s)").size(),
       "Unhandled promise rejection: string(\"" + kept + "\")"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    const ScriptRun run = run_script(c.script);
    const std::size_t size = run.result ? std::get<ExecutionResult::Failure>(run.result->value).message.size()
                                        : run.result.error().message().size();
    EXPECT_EQ(size, c.expected_size) << c.name;
    // The engine's string and one copy outside it; a second copy would pass this.
    EXPECT_LE(run.growth_mib, 64u + 64u + 16u) << c.name;
    EXPECT_LE(longest_line(capture), 16384u + 100u) << c.name;
    if (!c.log_line.empty()) {
      EXPECT_EQ(capture.with_message(c.log_line).size(), 1u) << c.name;
    }
  }
}

TEST(HostTextBounds, ALengthThatCannotBeReadThrowsAtOnce) {
  const std::string expected = "TypeError: Error converting from js 'exception' into type 'array'";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"throwing getter", "new Proxy([], {get(t, k) { if (k === 'length') throw new Error('boom'); return t[k]; }})"},
      {"symbol length", "new Proxy([], {get(t, k) { return k === 'length' ? Symbol('n') : t[k]; }})"},
  };
  for (const auto& c : cases) {
    // Thrown before any promise exists, so nothing was sent; the script's own exception is gone,
    // so the script goes on normally.
    const std::string script =
        "let seen;\n"
        "try { _tarnwickCallPal('TcpPing', " + c.request + "); seen = 'a promise'; }\n"
        "catch (e) { seen = e.name + ': ' + e.message; }\n"
        "_tarnwickSetExecutionResult({message: seen});";
    const ScriptRun run = run_script(script);
    EXPECT_EQ(message_of(run.result), expected) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::procedure::javascript::text_bounds
