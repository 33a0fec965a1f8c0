// The entry's pieces: the ".env" syntax and its ownership rules, the autostart entry and where it
// lands, the XDG folders, and the location-permission checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/shell/src/utils/startup/autostart.hpp"
#include "desktop/shell/src/utils/startup/env_file.hpp"
#include "desktop/shell/src/utils/startup/xdg_folders.hpp"
#include "desktop/shell/src/utils/startup/location_watcher.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::startup {
namespace {

namespace fs = std::filesystem;

// Creates a fresh, uniquely named folder under /tmp for one test and deletes it, with everything
// in it, when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp fills in the six X characters in place, so the template must be a writable array
    // rather than a pointer to a string literal.
    char name[] = "/tmp/startup-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner read, write and search are added back to the folder and to every entry below it before
    // removal. A test may leave a folder at 0555, and remove_all cannot unlink entries from a
    // folder it may not write. The error_code overloads keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& entry : fs::recursive_directory_iterator(path, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

// The temporary stream is flushed and closed at the end of its statement, so chmod acts on the
// full text. chmod then sets the exact mode, which creating the file alone would not do: the umask
// can strip bits such as the group-write and other-write bits that 0620 and 0602 need.
void write_file(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EnvText, ParsesCommonSyntaxAndStopsAtTheFirstMalformedLine) {
  const std::string text =
      "\xEF\xBB\xBF"
      "# a comment\n"
      "PLAIN=value\n"
      "\n"
      "export EXPORTED=yes\n"
      "SPACED = trimmed value  # trailing comment\n"
      "SINGLE='kept # as $written'\n"
      "DOUBLE=\"two\\nlines \\\"quoted\\\"\"\n"
      "EMPTY=\n"
      "WINDOWS=crlf\r\n"
      "not a line\n"
      "AFTER=never\n";
  auto parsed = parse_env_text(text);
  // The expected values show the rules. "export " is dropped. Spaces around the name, the "=" and
  // the value are trimmed. "#" starts a comment only outside quotes. Single quotes keep their text
  // literally, and double quotes turn \n and \" into a newline and a quote. An empty value is
  // kept, and a trailing carriage return is removed.
  EXPECT_EQ(parsed.entries, (std::vector<EnvEntry>{{"PLAIN", "value"},
                                                   {"EXPORTED", "yes"},
                                                   {"SPACED", "trimmed value"},
                                                   {"SINGLE", "kept # as $written"},
                                                   {"DOUBLE", "two\nlines \"quoted\""},
                                                   {"EMPTY", ""},
                                                   {"WINDOWS", "crlf"}}));
  EXPECT_EQ(parsed.malformed_line, 10u);

  for (const char* bad : {"1NAME=x", "NAME='open", "NAME=\"x\" y", "=x", "BAD-NAME=x"}) {
    auto one = parse_env_text(bad);
    EXPECT_TRUE(one.entries.empty()) << bad;
    EXPECT_EQ(one.malformed_line, 1u) << bad;
  }
}

// load_env_file(path, owner) exports the file's variables only when the file belongs to the given
// uid and neither group nor others can write it. Read bits for group or others, as in 0644, are
// allowed.
TEST(EnvFile, IsReadOnlyWhenTheUserOwnsItAndNoOneElseCanWriteIt) {
  TempDir dir;
  const fs::path file = dir.path / ".env";
  // refused holds the expected reason text, empty when the file is accepted. getuid() + 1 makes
  // the file, which the test user really owns, count as someone else's without any chown.
  struct Case {
    mode_t mode;
    uid_t owner;  // who the file must belong to
    std::string refused;
  } cases[] = {
      {0600, ::getuid(), ""},
      {0644, ::getuid(), ""},
      {0620, ::getuid(), "other users can write to it"},
      {0602, ::getuid(), "other users can write to it"},
      {0600, ::getuid() + 1, "it does not belong to the user"},
  };
  for (const auto& c : cases) {
    ::unsetenv("STARTUP_TEST_FROM_ENV");
    write_file(file, "STARTUP_TEST_FROM_ENV=loaded\n", c.mode);
    auto outcome = load_env_file(file, c.owner);
    // found stays true even for refused files, so a refusal can be told apart from a missing file.
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.refused, c.refused) << std::oct << c.mode;
    const char* value = std::getenv("STARTUP_TEST_FROM_ENV");
    // The variable must appear exactly when the file was accepted, so a refused file sets nothing
    // at all.
    EXPECT_EQ(value != nullptr, c.refused.empty()) << std::oct << c.mode;
  }
  ::unsetenv("STARTUP_TEST_FROM_ENV");

  // Not a regular file, or absent: nothing is read; absence is no refusal.
  fs::create_directory(dir.path / "dir.env");
  EXPECT_EQ(load_env_file(dir.path / "dir.env", ::getuid()).refused, "it is not a regular file");
  // An absent file is reported as not found with an empty refusal.
  auto missing = load_env_file(dir.path / "missing.env", ::getuid());
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.refused.empty());
}

// A value is taken from the file only if the name is absent from the environment or holds a value
// that is not valid UTF-8. Only lines before the first malformed one are applied.
TEST(EnvFile, KeepsVariablesTheEnvironmentAlreadyHasAndTheLinesBeforeAMalformedOne) {
  TempDir dir;
  const fs::path file = dir.path / ".env";
  ::setenv("STARTUP_TEST_KEPT", "from the environment", 1);
  ::setenv("STARTUP_TEST_INVALID", "\xff\xfe", 1);  // not UTF-8: replaced
  ::unsetenv("STARTUP_TEST_NEW");
  ::unsetenv("STARTUP_TEST_LATE");
  write_file(file,
             "STARTUP_TEST_KEPT=from the file\nSTARTUP_TEST_INVALID=repaired\nSTARTUP_TEST_NEW=new\noops\n"
             "STARTUP_TEST_LATE=late\n");
  auto outcome = load_env_file(file, ::getuid());
  EXPECT_EQ(outcome.set, (std::vector<std::string>{"STARTUP_TEST_INVALID", "STARTUP_TEST_NEW"}));
  EXPECT_EQ(outcome.malformed_line, 4u);
  EXPECT_STREQ(std::getenv("STARTUP_TEST_KEPT"), "from the environment");
  EXPECT_STREQ(std::getenv("STARTUP_TEST_INVALID"), "repaired");
  EXPECT_STREQ(std::getenv("STARTUP_TEST_NEW"), "new");
  EXPECT_EQ(std::getenv("STARTUP_TEST_LATE"), nullptr);
  // Removed so that later tests in the same process do not see them.
  for (const char* name : {"STARTUP_TEST_KEPT", "STARTUP_TEST_INVALID", "STARTUP_TEST_NEW"}) ::unsetenv(name);
}

// autostart_entry(name, executable) returns desktop-entry text with fixed keys. The executable
// goes into Exec in double quotes, which covers the spaces. Each " and $ is escaped once for Exec
// quoting and once more for the key's string escaping, so the file holds two backslashes before
// each of them.
TEST(Autostart, TheEntryQuotesTheExecutableForTheExecKey) {
  const std::string entry = autostart_entry("QEV Zeruz", "/opt/QEV Zeruz/bin/qev_\"zeruz$");
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=QEV Zeruz\n"
            "Exec=\"/opt/QEV Zeruz/bin/qev_\\\\\"zeruz\\\\$\"\n"
            "Terminal=false\nNoDisplay=true\nHidden=false\nX-GNOME-Autostart-enabled=true\n");
}

// Desktop environments skip an entry their validator refuses: both the entry the program writes and
// the packaged one must pass it.
TEST(Autostart, TheWrittenAndThePackagedEntriesValidate) {
  // command -v exits non-zero when the tool is not on PATH, and the assertion ends the test there
  // with the install hint.
  ASSERT_EQ(std::system("command -v desktop-file-validate >/dev/null"), 0)
      << "desktop-file-validate is not installed (scripts/install-deps.sh installs desktop-file-utils)";
  TempDir dir;
  // The program's entry is written under the file name the program uses. The packaged entry is
  // read from the source tree named by TARNWICK_SOURCE_DIR.
  const fs::path written = dir.path / std::string(kAutostartFileName);
  write_file(written, autostart_entry("QEV Zeruz", "/opt/QEV Zeruz/bin/qev_zeruz"), 0644);
  for (const fs::path& entry : {written, fs::path(TARNWICK_SOURCE_DIR) / "packaging/xdg/qev-zeruz.desktop"}) {
    // The path is single-quoted for the shell and stderr is joined to stdout, so every message the
    // validator prints is caught.
    const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    // Reads the pipe in 512-byte chunks until fread returns 0 at the end of the output.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << entry << ":\n" << out;
    // A zero exit status alone is not enough: any printed message, even one that leaves the status
    // at zero, fails the test.
    EXPECT_EQ(out, "") << entry;
  }
}

// enable_autostart writes to the machine-wide folder when it can. It falls back to the user's
// folder only when permission is refused, replaces any entry already there, and returns the path
// it wrote.
TEST(Autostart, WritesMachineWideWhenAllowedElseTheUsersAndOverwritesAtEveryStart) {
  // Root ignores the folder's permission bits, so the 0555 step below would not refuse and the
  // fallback could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write a folder without write permission";
  TempDir dir;
  const fs::path machine = dir.path / "etc-xdg" / "autostart";
  const fs::path user = dir.path / "config" / "autostart";
  const AutostartFolders folders{machine, user};
  const fs::path exe = "/usr/bin/qev_zeruz";

  fs::create_directories(machine);
  // A different entry already sits there; reading back exactly the fresh text shows it was
  // replaced rather than kept.
  write_file(machine / std::string(kAutostartFileName), "[Desktop Entry]\nHidden=true\n", 0644);
  auto first = enable_autostart(folders, "QEV Zeruz", exe);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, machine / std::string(kAutostartFileName));
  EXPECT_EQ(read_file(*first), autostart_entry("QEV Zeruz", exe));
  // Masking with perms::all drops the file-type bits, leaving only 0644 to compare.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms(0644));
  // The user's folder is not even created when the machine-wide write succeeds.
  EXPECT_FALSE(fs::exists(user));

  fs::permissions(machine, fs::perms(0555));  // the machine-wide folder refuses this user
  // With write removed from the machine-wide folder, the call lands in the user's folder and
  // creates the missing folders on the way.
  auto second = enable_autostart(folders, "QEV Zeruz", exe);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, user / std::string(kAutostartFileName));
  EXPECT_EQ(read_file(*second), autostart_entry("QEV Zeruz", exe));

  // Another failure than a refused permission is not hidden by the user's folder.
  write_file(dir.path / "plain-file", "");
  // Here the machine-wide path runs through a regular file, so the write fails for a reason other
  // than permission. The result is then an error rather than a fallback to the user's folder.
  auto third = enable_autostart({dir.path / "plain-file" / "autostart", user}, "QEV Zeruz", exe);
  EXPECT_FALSE(third);
}

// XdgFolders::from_environment reads HOME and the three XDG variables. Unset, empty and relative
// values fall back to $HOME/.local/share, $HOME/.config and /etc/xdg. Relative entries are dropped
// from the colon-separated list, so "relative:/z" gives just /z.
TEST(XdgFolders, FollowTheVariablesAndTheirDefaults) {
  struct Case {
    const char* data_home;
    const char* config_home;
    const char* config_dirs;
    fs::path data_dir;
    fs::path config_dir;
    std::vector<fs::path> dirs;
  } cases[] = {
      {"/x/data", "/x/config", "/x/etc:/y/etc", "/x/data/app", "/x/config/app", {"/x/etc", "/y/etc"}},
      {nullptr, nullptr, nullptr, "/home/u/.local/share/app", "/home/u/.config/app", {"/etc/xdg"}},
      {"relative", "", "relative:/z", "/home/u/.local/share/app", "/home/u/.config/app", {"/z"}},
  };
  // HOME's value is copied into a string because the pointer getenv returns may not survive the
  // setenv calls that follow.
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/u", 1);
  for (const auto& c : cases) {
    // A null value unsets the variable, which makes the defaults apply.
    auto set = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
    set("XDG_DATA_HOME", c.data_home);
    set("XDG_CONFIG_HOME", c.config_home);
    set("XDG_CONFIG_DIRS", c.config_dirs);
    auto folders = XdgFolders::from_environment();
    EXPECT_EQ(folders.data_dir("app"), c.data_dir);
    EXPECT_EQ(folders.config_dir("app"), c.config_dir);
    EXPECT_EQ(folders.config_dirs, c.dirs);
  }
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) ::unsetenv(name);
  // HOME is put back only when it had a value before the test.
  if (saved_home) ::setenv("HOME", home_before.c_str(), 1);
}

// check_location_permission runs the status query. It calls the first callback for an allowed
// status and the second for a denied or unspecified one. It calls neither for an unknown status or
// a failed request. Each outcome logs exactly one event with its own message and level.
TEST(LocationPermission, EachStatusCallsItsCallbackAndFailuresCallNone) {
  using location::StatusQuery;
  // calls concatenates the names of the callbacks that ran, so "" means none ran and a repeated
  // call would show twice. The string "2" is read as the denied status, while "3" is an unknown
  // one logged with its number.
  struct Case {
    std::string access;
    std::string calls;
    std::string message;
    tarnwick::log::Level level;
  } cases[] = {
      {"allowed", "allowed", "Location services enabled, clearing error via callback", tarnwick::log::Level::Trace},
      {"denied", "not", "Location services denied, sending error via callback", tarnwick::log::Level::Trace},
      {"unspecified", "not", "Location services unspecified, sending error via callback", tarnwick::log::Level::Trace},
      {"2", "not", "Location services denied, sending error via callback", tarnwick::log::Level::Trace},
      {"3", "", "Unknown location access status: GeolocationAccessStatus(3)", tarnwick::log::Level::Warn},
      {"maybe", "", "Failed to request location permission status", tarnwick::log::Level::Error},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so with_message finds only the events of this case.
    tarnwick::log::Capture capture;
    std::string calls;
    location::LocationCallbacks callbacks{[&] { calls += "allowed"; }, [&] { calls += "not"; }};
    location::LocationSettings settings;
    settings.access = c.access;
    location::check_location_permission(location::setting_status_query(settings), callbacks);
    EXPECT_EQ(calls, c.calls) << c.access;
    auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.access;
    EXPECT_EQ(events[0].level, c.level);
    // Every event carries this target, even though the status here comes from settings.
    EXPECT_EQ(events[0].target, "pal::location::platforms::windows");
  }

  // An answer that fails after the request was made.
  tarnwick::log::Capture capture;
  // StatusQuery pairs a request step with an await step. Here the request succeeds and the await
  // fails, which covers the second point of failure.
  int calls = 0;
  StatusQuery failing{[]() -> std::expected<void, std::string> { return {}; },
                      []() -> std::expected<location::AccessStatus, std::string> {
                        return std::unexpected(std::string("0x80004004 Operation aborted"));
                      }};
  location::check_location_permission(failing, {[&] { ++calls; }, [&] { ++calls; }});
  EXPECT_EQ(calls, 0);
  auto events = capture.with_message("Failed to await location permission status");
  ASSERT_EQ(events.size(), 1u);
  // The failure's text is kept in the event's "e" field.
  EXPECT_EQ(*events[0].field("e"), "0x80004004 Operation aborted");
}

}  // namespace
}  // namespace tarnwick_desktop::utils::startup
