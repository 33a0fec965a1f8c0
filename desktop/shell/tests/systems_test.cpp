// The start-up systems in their order, the first failure ending the walk, and the runtime left out
// when the platform layer does not initialise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "desktop/shell/src/utils/systems/systems.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::systems {
namespace {

// An ordered record shared by every system of a plan, so the starts and drops of all of them
// appear in one sequence.
struct Journal {
  std::vector<std::string> lines;
};

// A system that records its start and its destruction, and fails its start with a fixed message
// when asked to.
class RecordingSystem final : public System {
 public:
  RecordingSystem(Journal& journal, std::string name, bool fails = false)
      : journal_(journal), name_(std::move(name)), fails_(fails) {}
  // Recording the destruction shows when build_systems releases each system relative to the next
  // start.
  ~RecordingSystem() override { journal_.lines.push_back("drop " + name_); }
  std::string_view name() const override { return name_; }
  StartResult start(const AppHandle&) override {
    journal_.lines.push_back("start " + name_);
    if (fails_) return std::unexpected(name_ + " failed: Address already in use (os error 98)");
    return {};
  }

 private:
  Journal& journal_;
  std::string name_;
  bool fails_;
};

// Builds a plan from three functions: the platform initialisation, the list of logging, messenger
// and rpc, and the runtime. The system named by failing fails its start. The lambdas hold journal
// by reference, so the journal must outlive the build.
SystemsPlan plan(Journal& journal, std::string failing, bool platform_ok) {
  return SystemsPlan{
      [&journal, platform_ok]() -> std::expected<void, std::string> {
        journal.lines.push_back("init platform");
        if (platform_ok) return {};
        return std::unexpected(std::string("Failed to install TLS crypto provider: already installed"));
      },
      [&journal, failing] {
        SystemList list;
        for (const char* name : {"logging", "messenger", "rpc"})
          list.push_back(std::make_unique<RecordingSystem>(journal, name, failing == name));
        return list;
      },
      [&journal, failing] { return std::make_unique<RecordingSystem>(journal, "runtime", failing == "runtime"); },
  };
}

TEST(Systems, StartInOrderAndTheFirstFailureEndsTheWalk) {
  // The expected journals show that each system is released right after its start. A failed
  // platform layer leaves the runtime uncreated while the result stays good. A failed start skips
  // every later start, releases the rest unstarted and returns that system's error.
  struct Case {
    std::string failing;
    bool platform_ok;
    std::vector<std::string> journal;
    std::string error;
  } cases[] = {
      {"", true,
       {"init platform", "start logging", "drop logging", "start messenger", "drop messenger", "start rpc", "drop rpc",
        "start runtime", "drop runtime"},
       ""},
      {"", false,
       {"init platform", "start logging", "drop logging", "start messenger", "drop messenger", "start rpc", "drop rpc"},
       ""},
      {"logging", true,
       {"init platform", "start logging", "drop logging", "drop messenger", "drop rpc", "drop runtime"},
       "logging failed: Address already in use (os error 98)"},
      {"rpc", true,
       {"init platform", "start logging", "drop logging", "start messenger", "drop messenger", "start rpc", "drop rpc",
        "drop runtime"},
       "rpc failed: Address already in use (os error 98)"},
  };
  // The emit function always reports success.
  AppHandle app([](std::string_view, std::string_view) { return true; });
  for (const auto& c : cases) {
    Journal journal;
    auto result = build_systems(app, plan(journal, c.failing, c.platform_ok));
    EXPECT_EQ(journal.lines, c.journal) << c.failing << " " << c.platform_ok;
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A failed platform layer does not fail the build. It logs one Error event whose pal_error field
// adds the prefix "Platform initialization error - " to the platform's message.
TEST(Systems, AFailedPlatformLayerIsLoggedAndQueuesInstallationFailedForTheFrontEnd) {
  tarnwick::log::Capture capture;
  Journal journal;
  std::vector<std::string> emitted;
  AppHandle app([&](std::string_view event, std::string_view payload) {
    emitted.push_back(std::string(event) + " " + std::string(payload));
    return true;
  });
  ASSERT_TRUE(build_systems(app, plan(journal, "", false)));
  auto errors = capture.with_message("Error during pal initialisation");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, tarnwick::log::Level::Error);
  EXPECT_EQ(errors[0].target, "tarnwick_desktop::utils::systems::implementations");
  EXPECT_EQ(*errors[0].field("pal_error"),
            "Platform initialization error - Failed to install TLS crypto provider: already installed");
  // The process-wide messenger was never started here: the notice waits for it, nothing is emitted.
  EXPECT_TRUE(emitted.empty());
}

}  // namespace
}  // namespace tarnwick_desktop::utils::systems
