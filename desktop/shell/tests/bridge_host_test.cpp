// The bridge host as a page meets it: every message gets exactly one envelope, whatever the
// message or the file it names, and a message too deep or too large is refused before anything
// copies it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "desktop/shell/src/shell/bridge/bridge_host.hpp"

namespace tarnwick_desktop::shell::bridge {
namespace {

constexpr std::string_view own = "zeruz://localhost";

class BridgeHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("bridge-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "assets" / "sub");
    root = std::filesystem::canonical(root);
    std::ofstream(root / "assets" / "attributions.json") << "[1]";
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  BridgeHost host(BridgeFacilities facilities = {}) {
    BridgeScope scope;
    scope.resource_dir = root;
    if (facilities.version.empty()) facilities.version = "1.42.0";
    return BridgeHost(std::move(scope), std::move(facilities));
  }

  // The one envelope of a message, or "(no reply)" / "(second reply)".
  static std::string answer(BridgeHost& bridge, std::string_view window, std::string_view message) {
    std::string got = "(no reply)";
    int replies = 0;
    bridge.handle(window, own, message, [&](std::string envelope) {
      if (++replies > 1) {
        got = "(second reply)";
      } else {
        got = std::move(envelope);
      }
    });
    return got;
  }

  static std::string read_file_message(const std::filesystem::path& path) {
    return nlohmann::json{{"call", "fs.readFile"}, {"args", {{"path", path.string()}}}}.dump();
  }

  std::filesystem::path root;
};

TEST_F(BridgeHostFixture, ReadFileAnswersOnlyARegularFileAndRefusesEverythingElse) {
  ASSERT_EQ(::mkfifo((root / "assets" / "pipe").c_str(), 0600), 0);
  // A device node needs the privilege to make one; without it that case is left out.
  const bool have_device = ::mknod((root / "assets" / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  std::filesystem::create_directory_symlink(root / "assets" / "sub", root / "assets" / "link-to-sub");
  const std::string refused = R"({"err":"fs.readFile not allowed on window about"})";
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string want;
  } cases[] = {
      {"the attributions file", root / "assets" / "attributions.json", R"({"ok":"WzFd"})"},
      {"the resource folder itself", root, refused},
      {"the resource folder with a trailing slash", root.string() + "/", refused},
      {"a sub-folder", root / "assets" / "sub", refused},
      {"a link to a sub-folder", root / "assets" / "link-to-sub", refused},
      {"a FIFO", root / "assets" / "pipe", refused},
      {"a device", root / "assets" / "null", refused},
      {"a file that is not there", root / "assets" / "missing.json",
       R"({"err":"failed to read )" + (root / "assets" / "missing.json").string() + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "a device" && !have_device) continue;
    auto bridge = host();
    // On a thread of its own: a read that blocks (a FIFO without a writer) fails the case instead
    // of hanging the suite; a writer opened afterwards lets the read end.
    auto replied = std::async(std::launch::async, [&] { return answer(bridge, "about", read_file_message(c.path)); });
    if (replied.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int writer = ::open((root / "assets" / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the read blocked";
    }
    EXPECT_EQ(replied.get(), c.want);
  }
}

TEST_F(BridgeHostFixture, AFacilityThatFailsIsAnErrorReply) {
  BridgeFacilities facilities;
  facilities.act = [](std::string_view, WindowAction) -> WindowResult<void> { throw std::runtime_error("display gone"); };
  facilities.emit = [](std::string_view, std::string_view) { throw std::bad_alloc(); };
  // set_size left empty: calling it throws std::bad_function_call.
  auto bridge = host(std::move(facilities));
  EXPECT_EQ(answer(bridge, "main", R"({"call":"window.hide"})"), R"({"err":"window.hide failed: display gone"})");
  EXPECT_EQ(answer(bridge, "main", R"({"call":"event.emit","args":{"event":"app-live"}})"),
            R"({"err":"event.emit failed: std::bad_alloc"})");
  EXPECT_EQ(answer(bridge, "main", R"({"call":"window.setSize","args":{"width":380,"height":462}})"),
            R"({"err":"window.setSize failed: bad_function_call"})");
  EXPECT_EQ(answer(bridge, "about", R"({"call":"app.getVersion"})"), R"({"ok":"1.42.0"})");
}

// `payload` nested `levels` arrays deep inside {"call", "args": {"event", "payload"}}: the message
// nests levels + 2 deep.
std::string emit_nested(std::size_t levels) {
  return R"({"call":"event.emit","args":{"event":"deep","payload":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}}";
}

// An event.emit message exactly `bytes` long, its payload a text, and that payload's JSON length.
constexpr std::string_view emit_head = R"({"call":"event.emit","args":{"event":"big","payload":")";
constexpr std::string_view emit_tail = "\"}}";
std::string emit_of_size(std::size_t bytes) {
  return std::string(emit_head) + std::string(bytes - emit_head.size() - emit_tail.size(), 'a') + std::string(emit_tail);
}
constexpr std::size_t emitted_bytes(std::size_t bytes) { return bytes - emit_head.size() - emit_tail.size() + 2; }

TEST_F(BridgeHostFixture, AMessageTooDeepOrTooLargeIsMalformed) {
  const std::string malformed = R"({"err":"malformed bridge message"})";
  struct Case {
    std::string name;
    std::string message;
    std::string want;
    std::size_t payload_bytes;  // what the program hears, 0 when nothing
  } cases[] = {
      {"128 deep", emit_nested(126), R"({"ok":null})", 252},
      {"129 deep", emit_nested(127), malformed, 0},
      {"200,000 deep", emit_nested(199'998), malformed, 0},
      {"100,000 deep objects", R"({"call":"event.emit","args":{"event":"deep","payload":)" + [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += R"({"a":)";
         return s + "1" + std::string(100'000, '}');
       }() + "}}", malformed, 0},
      {"200,000 deep and never closed", R"({"call":"app.getVersion","args":)" + std::string(200'000, '['), malformed, 0},
      {"1 MiB", emit_of_size(1024 * 1024), R"({"ok":null})", emitted_bytes(1024 * 1024)},
      {"1 MiB and a byte", emit_of_size(1024 * 1024 + 1), malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t heard = 0;
    BridgeFacilities facilities;
    facilities.emit = [&](std::string_view, std::string_view payload) { heard = payload.size(); };
    auto bridge = host(std::move(facilities));
    EXPECT_EQ(answer(bridge, "main", c.message), c.want);
    EXPECT_EQ(heard, c.payload_bytes);
  }
}

}  // namespace
}  // namespace tarnwick_desktop::shell::bridge
