// What decides, before the window's libraries are loaded, whether they are: the display check on a
// listening X socket of the test's own, and the module loader's refusals, each naming the file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/display_check.hpp"
#include "desktop/shell/src/shell/window_module.hpp"

namespace tarnwick_desktop::shell {
namespace {

namespace fs = std::filesystem;

// An X server's abstract socket, listening, for a display number no server of the machine uses.
class FakeXSocket {
 public:
  FakeXSocket() {
    for (int number = 4000 + ::getpid() % 1000; number < 6000 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0 &&
          !fs::exists(path)) {
        fd_ = fd;
        number_ = number;
      } else {
        ::close(fd);
      }
    }
  }
  ~FakeXSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int number() const { return number_; }
  // A display number nothing listens on.
  int unused() const { return number_ + 1; }

 private:
  int fd_ = -1;
  int number_ = -1;
};

TEST(DisplayCheck, SaysNoOnlyWhenSure) {
  FakeXSocket server;
  ASSERT_GE(server.number(), 0);
  const std::string live = std::to_string(server.number());
  const std::string dead = std::to_string(server.unused());
  struct Case {
    const char* gdk_backend;
    std::string display;  // "-": unset
    std::string failure;  // empty: the window may be tried
  };
  const std::vector<Case> cases = {
      {"x11", "-", "DISPLAY is not set"},
      {"x11", "", "DISPLAY is not set"},
      {"x11", ":" + live, ""},
      {"x11", ":" + live + ".0", ""},
      {"x11", "unix:" + live, ""},
      {"x11", "unix/:" + live, ""},
      {"x11", ":" + dead, "cannot open display :" + dead},
      {"x11", ":" + dead + ".1", "cannot open display :" + dead + ".1"},
      {nullptr, ":" + dead, "cannot open display :" + dead},
      // Another host's display, or a form not read here: GTK's to judge.
      {"x11", "otherhost:" + dead, ""},
      {"x11", "localhost:" + dead + ".0", ""},
      {"x11", "not a display", ""},
      {"x11", ":1x", ""},
      // The user chose another GDK back end: not an X question.
      {"wayland", "-", ""},
      {"wayland,x11", ":" + dead, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gdk_backend ? c.gdk_backend : "(unset)") + " DISPLAY=" + c.display);
    const auto result = check_display(c.gdk_backend, c.display == "-" ? nullptr : c.display.c_str());
    if (c.failure.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.failure);
    }
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/window-module-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(WindowModuleLoader, LooksBesideTheProgramThenInItsLibFolder) {
  EXPECT_EQ(window_module_candidates("/usr/bin/qev_zeruz"),
            (std::vector<fs::path>{"/usr/bin/qev_zeruz_window.so", "/usr/lib/qev_zeruz/qev_zeruz_window.so"}));
  EXPECT_EQ(window_module_candidates("/work/build/desktop/shell/qev_zeruz"),
            (std::vector<fs::path>{"/work/build/desktop/shell/qev_zeruz_window.so",
                                   "/work/build/desktop/lib/qev_zeruz/qev_zeruz_window.so"}));
}

TEST(WindowModuleLoader, RefusalsNameTheFileAndTheLoadersReason) {
  TempDir dir;
  const auto beside = dir.path / "bin" / kWindowModuleFile;
  const auto installed = dir.path / "lib" / "qev_zeruz" / kWindowModuleFile;
  fs::create_directories(beside.parent_path());
  fs::create_directories(installed.parent_path());

  // Neither there: the first place with the loader's words, and the other place.
  auto missing = load_window_module_from({beside, installed});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot load the window module " + beside.string() + ": "), std::string::npos)
      << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("(nor at " + installed.string() + ")"), std::string::npos) << missing.error();

  // A file that is no shared object, in the second place: that file is named.
  std::ofstream(installed) << "not a module\n";
  auto garbage = load_window_module_from({beside, installed});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().rfind("cannot load the window module " + installed.string() + ": " + installed.string(), 0), 0u)
      << garbage.error();

  // A shared object without the entry point (zlib), beside the program: it is the one
  // tried, and the entry point is named.
  fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", beside);
  auto no_entry = load_window_module_from({beside, installed});
  ASSERT_FALSE(no_entry.has_value());
  EXPECT_EQ(no_entry.error().rfind("the window module " + beside.string() + " has no entry point " +
                                       std::string(kWindowModuleEntry) + ": ",
                                   0),
            0u)
      << no_entry.error();
}

}  // namespace
}  // namespace tarnwick_desktop::shell
