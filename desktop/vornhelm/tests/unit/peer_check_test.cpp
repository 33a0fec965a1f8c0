// What the client check reads: lines of /proc/PID/maps and status, the allowed groups' list, and the
// escaping of names a client chose.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desktop/vornhelm/src/server/peer_process.hpp"
#include "desktop/vornhelm/src/server/server_settings.hpp"
#include "runtime/src/utils/printable.hpp"

namespace vornhelm::server {
namespace {

// Each row is one maps line, whether it parses, and the fields it must give. Addresses and device
// numbers are hex, so "103:02" gives major 0x103, while the inode is decimal, so "14a2066" is
// refused. All text after the inode, spaces and " (deleted)" included, is the path. An anonymous
// mapping has an empty path, with or without the trailing space. Lines missing the end address,
// with three permission letters, with a device lacking its colon, or ending below their start are
// refused.
TEST(PeerMaps, ParsesEachKindOfLine) {
  struct Case {
    std::string line;
    bool parsed;
    peer::Mapping expected;
  } cases[] = {
      {"7f2a4c600000-7f2a4c628000 r-xp 00028000 fe:01 1442066                    /usr/lib/x86_64-linux-gnu/libc.so.6", true,
       {0x7f2a4c600000, 0x7f2a4c628000, true, 0xfe, 0x01, 1442066, "/usr/lib/x86_64-linux-gnu/libc.so.6"}},
      // A library replaced by an upgrade, a path with spaces, a device number above 255.
      {"55d0c1e00000-55d0c1e01000 r-xp 00000000 103:02 77 /usr/lib/old lib.so (deleted)", true,
       {0x55d0c1e00000, 0x55d0c1e01000, true, 0x103, 0x02, 77, "/usr/lib/old lib.so (deleted)"}},
      {"7ffd1b9e1000-7ffd1b9e3000 r-xp 00000000 00:00 0                          [vdso]", true,
       {0x7ffd1b9e1000, 0x7ffd1b9e3000, true, 0, 0, 0, "[vdso]"}},
      {"7f2a4c400000-7f2a4c401000 rw-p 00000000 00:00 0 ", true, {0x7f2a4c400000, 0x7f2a4c401000, false, 0, 0, 0, ""}},
      {"7f2a4c400000-7f2a4c401000 rw-p 00000000 00:00 0", true, {0x7f2a4c400000, 0x7f2a4c401000, false, 0, 0, 0, ""}},
      {"7f0000000000-7f0000001000 r-xs 00000000 00:01 3085 /memfd:jit (deleted)", true,
       {0x7f0000000000, 0x7f0000001000, true, 0, 1, 3085, "/memfd:jit (deleted)"}},
      {"", false, {}},
      {"7f2a4c600000 r-xp 00028000 fe:01 1442066 /x", false, {}},
      {"7f2a4c600000-7f2a4c628000 r-x 00028000 fe:01 1442066 /x", false, {}},
      {"7f2a4c600000-7f2a4c628000 r-xp 00028000 fe01 1442066 /x", false, {}},
      {"7f2a4c600000-7f2a4c628000 r-xp 00028000 fe:01 14a2066 /x", false, {}},
      {"7f2a4c628000-7f2a4c600000 r-xp 00028000 fe:01 1442066 /x", false, {}},
  };
  for (const auto& c : cases) {
    auto m = peer::parse_maps_line(c.line);
    ASSERT_EQ(m.has_value(), c.parsed) << c.line;
    // A refused line has no fields to compare, and dereferencing the empty optional would be
    // undefined.
    if (!m) continue;
    EXPECT_EQ(m->start, c.expected.start) << c.line;
    EXPECT_EQ(m->end, c.expected.end) << c.line;
    // Only the third permission letter decides this, so the shared "r-xs" mapping counts as
    // executable too.
    EXPECT_EQ(m->executable, c.expected.executable) << c.line;
    EXPECT_EQ(m->dev_major, c.expected.dev_major) << c.line;
    EXPECT_EQ(m->dev_minor, c.expected.dev_minor) << c.line;
    EXPECT_EQ(m->inode, c.expected.inode) << c.line;
    EXPECT_EQ(m->path, c.expected.path) << c.line;
    // In these rows file_backed() holds exactly when the inode is not zero, so [vdso] and
    // anonymous memory are not file-backed.
    EXPECT_EQ(m->file_backed(), c.expected.inode != 0) << c.line;
  }
  // map_files/ names its entries without the zero padding of maps.
  EXPECT_EQ(peer::parse_maps_line("00400000-0040b000 r-xp 00000000 fe:01 9 /bin/x")->map_files_name(), "400000-40b000");
}

// Both readers take the whole status text and find their line by its exact key followed by a tab.
TEST(PeerStatus, ReadsTracerAndName) {
  const std::string status = "Name:\tqev_zeruz\nUmask:\t0022\nState:\tS (sleeping)\nTracerPid:\t4242\nUid:\t1000\n";
  EXPECT_EQ(peer::tracer_pid(status), 4242);
  EXPECT_EQ(peer::status_name(status), "qev_zeruz");
  // A zero tracer is the value 0, not an absent one, so "not traced" stays apart from "could not
  // tell".
  EXPECT_EQ(peer::tracer_pid("Name:\tx\nTracerPid:\t0\n"), 0);
  // A name that merely starts like the key is not it; a status without the line has no value.
  EXPECT_EQ(peer::tracer_pid("TracerPidX:\t5\n"), std::nullopt);
  EXPECT_EQ(peer::tracer_pid("Name:\tx\n"), std::nullopt);
  // A value that is not a number is absent too, never read as 0.
  EXPECT_EQ(peer::tracer_pid("TracerPid:\tabc\n"), std::nullopt);
}

// True only for a Uid line of exactly four numeric fields, each equal to the uid asked. One field
// short or over, 10000 against 1000, or no Uid line at all give false.
TEST(PeerStatus, UidsAreOneUserOnlyWhenAllFourAre) {
  struct Case {
    std::string status;
    bool same;
  } cases[] = {
      {"Name:\tx\nUid:\t1000\t1000\t1000\t1000\nGid:\t0\t0\t0\t0\n", true},
      {"Uid:\t1000\t0\t1000\t1000\n", false},     // effective root
      {"Uid:\t1000\t1000\t1000\t1001\n", false},  // another file system user
      {"Uid:\t1000\t1000\t1000\n", false},         // a field short
      {"Uid:\t1000\t1000\t1000\t1000\t1000\n", false},
      {"Uid:\t1000\t1000\t1000\t10000\n", false},
      {"Uid:\t1000\tx\t1000\t1000\n", false},
      {"Name:\tx\nGid:\t1000\t1000\t1000\t1000\n", false},  // no Uid line
  };
  for (const auto& c : cases) EXPECT_EQ(peer::status_uids_are(c.status, 1000), c.same) << c.status;
}

// Bytes below 0x20, DEL, the two bytes of a UTF-8 C1 control and each byte outside valid UTF-8
// become lowercase \xNN escapes, one per byte. Other valid UTF-8 passes through unchanged.
TEST(PeerNames, ControlCharactersAndBytesThatAreNotUtf8AreEscaped) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"qev_zeruz", "qev_zeruz"},
      {"a\x1b]0;x\x07z", "a\\x1b]0;x\\x07z"},
      {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},  // U+009B, CSI
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // é and U+00A0 are not controls
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::utils::escape_controls(c.text), c.escaped) << c.text;
}

// Empty fields are dropped but repeated names kept, and gids follow the list order, so
// "staff:qev-zeruz" gives 50 then 990. "missing:missing" costs two lookups yet lists "missing"
// once among the unknown.
TEST(AllowedGroups, ListIsSplitAndResolvedOnce) {
  const std::map<std::string, gid_t> database = {{"qev-zeruz", 990}, {"staff", 50}, {"wheel", 10}};
  // Counts the calls made through the injected lookup, reset before each case's resolve.
  int lookups = 0;
  GroupLookup lookup = [&](const std::string& name) -> std::optional<gid_t> {
    ++lookups;
    auto it = database.find(name);
    return it == database.end() ? std::nullopt : std::optional<gid_t>(it->second);
  };
  struct Case {
    std::string list;
    std::vector<std::string> names;
    std::vector<gid_t> gids;  // the first is the socket's group
    std::vector<std::string> unknown;
  } cases[] = {
      {"qev-zeruz", {"qev-zeruz"}, {990}, {}},
      {"", {}, {}, {}},
      {":", {}, {}, {}},
      {"staff:qev-zeruz", {"staff", "qev-zeruz"}, {50, 990}, {}},
      {"missing:wheel", {"missing", "wheel"}, {10}, {"missing"}},
      {"::wheel::staff:", {"wheel", "staff"}, {10, 50}, {}},
      {"missing:missing", {"missing", "missing"}, {}, {"missing"}},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    s.allowed_group_names = split_colon_list(c.list);
    EXPECT_EQ(s.allowed_group_names, c.names) << c.list;
    lookups = 0;
    resolve_allowed_groups(s, lookup);
    EXPECT_EQ(s.allowed_gids, c.gids) << c.list;
    EXPECT_EQ(s.unknown_groups, c.unknown) << c.list;
    // One lookup per name in the list, repeats included.
    EXPECT_EQ(lookups, static_cast<int>(c.names.size())) << c.list;
  }
}

// Unset, the variable leaves the default group; set but empty, it allows no group, so empty and
// unset differ.
TEST(AllowedGroups, FromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> names;
  } cases[] = {{nullptr, {"qev-zeruz"}}, {"", {}}, {"a:b", {"a", "b"}}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("TARNWICK_VORNHELM_ALLOWED_GROUPS", c.value, 1);
    else
      ::unsetenv("TARNWICK_VORNHELM_ALLOWED_GROUPS");
    EXPECT_EQ(ServerSettings::from_environment().allowed_group_names, c.names) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TARNWICK_VORNHELM_ALLOWED_GROUPS");
  // "root" names group 0 on every system this runs on.
  ::setenv("TARNWICK_VORNHELM_ALLOWED_GROUPS", "root:no-such-group-here", 1);
  // Read from the environment, the names are also resolved against the system's group database,
  // and an unknown one is kept aside rather than failing the settings.
  auto s = ServerSettings::from_environment();
  ::unsetenv("TARNWICK_VORNHELM_ALLOWED_GROUPS");
  EXPECT_EQ(s.allowed_gids, std::vector<gid_t>{0});
  EXPECT_EQ(s.unknown_groups, std::vector<std::string>{"no-such-group-here"});
}

}  // namespace
}  // namespace vornhelm::server
