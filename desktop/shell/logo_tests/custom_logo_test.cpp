// The custom logo against real peers: the logo file in a folder of the test's, and the download from
// a loopback origin over HTTP and HTTPS (logo_server.py, its certificate from the test CA).
#include "desktop/shell/src/utils/custom_logo/custom_logo.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "desktop/shell/src/utils/config/base64.hpp"
#include "runtime/src/utils/log.hpp"

// Declared here for posix_spawn, which passes the test's own environment on to the server process.
extern char** environ;

namespace tarnwick_desktop::utils::custom_logo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard eight-byte PNG signature followed by a short payload; the seven-byte cut of it
// below is rejected, so the check needs the whole signature.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes";

// The process id keeps parallel test runs apart, and the remove_all first clears whatever an
// earlier run with the same id left behind.
fs::path temp_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("tarnwick-logo-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// logo_server.py with a certificate of a throw-away CA; stopped with the handle.
class LogoOrigin {
 public:
  // The constructor makes the CA, starts the server with its standard output on a pipe, and blocks
  // until the first line gives both ports, so every test can connect as soon as construction
  // returns.
  LogoOrigin() : certs_(temp_dir("certs")) {
    const std::string make_ca = "sh " TARNWICK_SOURCE_DIR "/testing/peers/make_test_ca.sh " + certs_.string();
    if (std::system(make_ca.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes the read end
    // it does not use.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = TARNWICK_SOURCE_DIR "/desktop/shell/logo_tests/logo_server.py";
    const std::string cert = (certs_ / "server.pem").string(), key = (certs_ / "server.key").string();
    // posix_spawn takes non-const strings; the std::string buffers stay alive until the call
    // returns.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(cert.c_str()), const_cast<char*>(key.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    // Zero-filled so the error message ends at an empty text when nothing could be read.
    char line[128] = {};
    // Both ports must be parsed: "PORTS 41234 41235" sets http_ to 41234 and https_ to 41235.
    if (!std::fgets(line, sizeof line, lines) || std::sscanf(line, "PORTS %d %d", &http_, &https_) != 2)
      throw std::runtime_error(std::string("logo server did not start: ") + line);
    std::fclose(lines);
  }
  // SIGTERM, then waitpid reaps the child, so no server outlives the test that made it.
  ~LogoOrigin() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(certs_);
  }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  // The HTTPS address is given by name, so the TLS check compares the certificate against
  // localhost rather than an address.
  std::string https(const std::string& path) const { return "https://localhost:" + std::to_string(https_) + path; }
  // The CA that signed server.pem; without it as extra_ca_file, the HTTPS fetch fails (the
  // untrusted row below).
  std::string ca_file() const { return (certs_ / "ca.pem").string(); }

 private:
  fs::path certs_;
  // Stays -1 until posix_spawn fills it.
  pid_t pid_ = -1;
  int http_ = 0, https_ = 0;
};

// Warn-level messages only, one per line, so a test can count warnings by counting newlines.
std::string warnings(const tarnwick::log::Capture& capture) {
  std::string out;
  for (const auto& e : capture.events())
    if (e.level == tarnwick::log::Level::Warn) out += e.message + "\n";
  return out;
}

TEST(CustomLogo, DownloadsOverHttpAndHttps) {
  LogoOrigin origin;
  const CustomLogoSettings settings{.extra_ca_file = origin.ca_file(), .download_timeout = 10s};
  const std::string expected = "data:image/png;base64," + base64::encode(kPng);
  // Each URL must give the same data URL; /chain/10 succeeds here, whereas /chain/11 fails below.
  for (const auto& url : {origin.http("/logo.png"), origin.https("/logo.png"), origin.http("/chain/10")}) {
    // A fresh capture on each pass keeps every count to that URL's own events.
    tarnwick::log::Capture capture;
    EXPECT_EQ(download_logo(url, settings), expected) << url;
    EXPECT_EQ(capture.with_message("Loaded custom logo from URL: " + url).size(), 1u) << url;
  }
  // The body is taken byte for byte up to the cap.
  auto exact = download_logo(origin.http("/exact"), settings);
  ASSERT_TRUE(exact);
  // The data-URL prefix is skipped by its length before the rest is decoded.
  auto decoded = base64::decode(std::string_view(*exact).substr(std::string_view("data:image/png;base64,").size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), kMaxDownloadBytes);
}

TEST(CustomLogo, EveryDownloadFailureIsAWarningAndNull) {
  LogoOrigin origin;
  const CustomLogoSettings settings{.extra_ca_file = origin.ca_file(), .download_timeout = 10s};
  const CustomLogoSettings short_limit{.extra_ca_file = origin.ca_file(), .download_timeout = 1s};
  // With no extra CA, the test origin's certificate is not trusted, so the HTTPS row must fail.
  const CustomLogoSettings untrusted{.extra_ca_file = std::nullopt, .download_timeout = 10s};
  struct Row {
    std::string url;
    const CustomLogoSettings* settings;
    std::string warning;  // the start of the one warning
  };
  // An empty URL, a bare name and a file: URL also fail; /slow fails only under the one-second
  // limit.
  const Row rows[] = {
      {origin.http("/missing"), &settings, "Custom logo URL " + origin.http("/missing") + " returned HTTP status 404 Not Found"},
      {origin.http("/refused-large"), &settings,
       "Custom logo URL " + origin.http("/refused-large") + " returned HTTP status 500 Internal Server Error"},
      {origin.http("/page.html"), &settings, "Content fetched from " + origin.http("/page.html") + " is not a valid PNG"},
      {origin.http("/too-large"), &settings, "Custom logo from " + origin.http("/too-large") + " is larger than 5242880 bytes"},
      {origin.http("/chain/11"), &settings, "Failed to fetch custom logo from " + origin.http("/chain/11") + ": "},
      {origin.http("/to-ftp"), &settings, "Failed to fetch custom logo from " + origin.http("/to-ftp") + ": "},
      {origin.http("/to-file"), &settings, "Failed to fetch custom logo from " + origin.http("/to-file") + ": "},
      {"file:///etc/hostname", &settings, "Failed to fetch custom logo from file:///etc/hostname: "},
      {"", &settings, "Failed to fetch custom logo from : "},
      {"logo.png", &settings, "Failed to fetch custom logo from logo.png: "},
      {origin.https("/logo.png"), &untrusted, "Failed to fetch custom logo from " + origin.https("/logo.png") + ": "},
      {origin.http("/slow"), &short_limit, "Failed to fetch custom logo from " + origin.http("/slow") + ": "},
      {origin.http("/cut"), &settings, "Failed to read response body from custom logo URL " + origin.http("/cut") + ": "},
  };
  for (const auto& row : rows) {
    tarnwick::log::Capture capture;
    EXPECT_EQ(download_logo(row.url, *row.settings), std::nullopt) << row.url;
    const std::string warned = warnings(capture);
    // rfind at position 0 yields 0 only when the warnings start with the expected text.
    EXPECT_EQ(warned.rfind(row.warning, 0), 0u) << row.url << ": " << warned;
    // warnings() ends each message with a newline, so exactly one newline means exactly one
    // warning.
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << row.url << ": " << warned;
  }
}

TEST(CustomLogo, TheFileComesFirstAndIsReadAsItIs) {
  const auto dir = temp_dir("data");
  const auto file = dir / "custom_logo.png";
  tarnwick::log::Capture capture;
  EXPECT_EQ(logo_from_file(dir), std::nullopt);
  EXPECT_EQ(capture.with_message("No custom logo file found at " + file.string()).size(), 1u);

  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next read.
  std::ofstream(file, std::ios::binary) << kPng;
  EXPECT_EQ(logo_from_file(dir), "data:image/png;base64," + base64::encode(kPng));
  EXPECT_EQ(capture.with_message("Loaded custom logo from " + file.string()).size(), 1u);

  for (const std::string& bytes : {kPng.substr(0, 7), std::string("GIF89a-not-a-png")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(logo_from_file(dir), std::nullopt);
  }
  // Both bad contents were logged to the same capture, hence a count of two.
  EXPECT_EQ(capture.with_message("Custom logo file at " + file.string() + " is not a valid PNG").size(), 2u);

  fs::remove(file);
  // The path exists, so the failure is a read error and not "not found".
  fs::create_directory(file);  // exists, but cannot be read as a file
  EXPECT_EQ(logo_from_file(dir), std::nullopt);
  // Only the fixed start is checked; the error text after the colon comes from the system.
  EXPECT_EQ(warnings(capture).find("Failed to read custom logo file at " + file.string() + ": ") != std::string::npos, true)
      << warnings(capture);

  // The error of an unresolved folder is passed through into the warning text.
  EXPECT_EQ(logo_from_file(std::unexpected(std::string("unknown path"))), std::nullopt);
  EXPECT_EQ(capture.with_message("Failed to resolve app data directory: unknown path").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "custom_logo.png" / "x"));
  fs::remove_all(dir);
}

TEST(CustomLogo, NoPrivilegedServiceMeansNull) {
  vornhelm::client::ClientSettings absent;
  // The process id names a socket that nothing listens on, and the one-second exchange timeout
  // bounds the wait.
  absent.socket_path = (fs::temp_directory_path() / ("tarnwick-no-vornhelm-" + std::to_string(::getpid()))).string();
  absent.exchange_timeout = 1s;
  tarnwick::log::Capture capture;
  EXPECT_EQ(logo_from_url(vornhelm::client::Client(absent), {}), std::nullopt);
  EXPECT_NE(warnings(capture).find("Failed to read preferences for custom logo URL: "), std::string::npos)
      << warnings(capture);
}

}  // namespace
}  // namespace tarnwick_desktop::utils::custom_logo
