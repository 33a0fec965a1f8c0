// How the root service judges its own folders: the rule for one folder, and the walk that applies
// it to every folder on the way, on real folders in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/vornhelm/src/server/folder_walk.hpp"

namespace vornhelm::server::folders {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWritable = "is writable by group or others";

TEST(FolderJudgement, OnlyRootsFoldersThatNoOtherMayWritePassTheStickyBitExcusingOnlyAFolderAbove) {
  struct Case {
    uid_t uid;
    mode_t mode;
    bool above;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {0, 0755, false, std::nullopt},   {0, 0700, false, std::nullopt},  {0, 0755, true, std::nullopt},
      {0, 0775, false, kWritable},      {0, 0757, true, kWritable},      {0, 0777, true, kWritable},
      {0, 01777, false, kWritable},     {0, 01777, true, std::nullopt},  {0, 01770, true, std::nullopt},
      {1000, 0700, false, "is owned by user 1000"}, {1000, 01777, true, "is owned by user 1000"},
  };
  for (const auto& c : cases) {
    struct stat st{};
    st.st_uid = c.uid;
    st.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(changeable(st, c.above), c.why) << c.uid << " " << std::oct << c.mode << " above " << c.above;
  }
}

// Each case: folders made below a fresh root-owned 0700 folder (a mode of kLink makes a link to the
// first folder instead, kFile a plain file), the path walked below it, and where and why the walk
// stops, if it does, with what the service says of it.
TEST(FolderWalk, AsRootEveryFolderOnTheWayIsJudgedAndAMissingOneByTheDeepestThatExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  struct Made {
    std::string path;
    mode_t mode;
    uid_t owner = 0;
  };
  struct Case {
    std::vector<Made> made;
    std::string walked;
    Fault fault;
    std::string at;  // below the case's folder
    std::string why;
    std::vector<std::string> missing;
    std::string said = {};  // the fault's text after the path walked: "<culprit>" stands for the folder to blame
  };
  constexpr mode_t kLink = 0, kFile = S_IFREG | 0644;
  const std::string other = "is owned by user 64001";
  const std::string unjudged = " may be changed by another user: <culprit> ";
  const Case cases[] = {
      {{{"a", 0755}, {"a/b", 0700}}, "a/b", Fault::None, "", "", {}},
      {{{"a", 0755}}, "a/b/c", Fault::None, "", "", {"b", "c"}},
      {{{"a", 01777}, {"a/b", 0755}}, "a/b", Fault::None, "", "", {}},
      {{{"a", 01777}}, "a/b", Fault::Changeable, "a", kWritable, {"b"}, unjudged + kWritable},
      {{{"a", 0755}, {"a/b", 01777}}, "a/b", Fault::Changeable, "a/b", kWritable, {}},
      {{{"a", 0775}, {"a/b", 0755}}, "a/b", Fault::Changeable, "a", kWritable, {}},
      {{{"a", 0755, 64001}, {"a/b", 0755}}, "a/b", Fault::Changeable, "a", other, {}, unjudged + other},
      {{{"a", 0755}, {"a/b", 0755, 64001}}, "a/./b/../b", Fault::Changeable, "a/b", other, {}},
      {{{"a", 0755}, {"l", kLink}}, "l/b", Fault::Link, "l", "", {}, " passes through a symbolic link: <culprit>"},
      // A plain file in the way, another account's in a sticky folder included: not a folder the
      // walk reaches, whoever may swap it for one later.
      {{{"a", 0755}, {"a/f", kFile}}, "a/f/b", Fault::Unresolved, "a/f", "", {}, " cannot be reached: <culprit> is not a folder"},
      {{{"a", 01777}, {"a/f", kFile, 64001}}, "a/f/b", Fault::Unresolved, "a/f", "", {}},
      {{{"a", 0755}, {"a/f", kFile}}, "a/f", Fault::Unresolved, "a/f", "", {}},
  };
  for (const auto& c : cases) {
    std::string pattern = (fs::temp_directory_path() / "vornhelm-walk-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    for (const auto& m : c.made) {
      if (m.mode == kLink) {
        fs::create_directory_symlink(root / c.made.front().path, root / m.path);
        continue;
      }
      if (m.mode == kFile) {
        ASSERT_EQ(::close(::creat((root / m.path).c_str(), 0644)), 0);
      } else {
        fs::create_directory(root / m.path);
        ASSERT_EQ(::chmod((root / m.path).c_str(), m.mode), 0);
      }
      ASSERT_EQ(::chown((root / m.path).c_str(), m.owner, 0), 0);
    }
    const std::string walked = (root / c.walked).string();
    Walked w = walk(walked, true);
    EXPECT_EQ(w.fault, c.fault) << c.walked;
    if (c.fault != Fault::None) {
      EXPECT_EQ(w.at, (root / c.at).string()) << c.walked;
    }
    EXPECT_EQ(w.why, c.why) << c.walked;
    if (c.fault != Fault::Link && c.fault != Fault::Unresolved) {
      EXPECT_EQ(w.missing, c.missing) << c.walked;
    }
    if (c.fault == Fault::Unresolved) {
      EXPECT_EQ(w.error, ENOTDIR) << c.walked;
    }
    if (!c.said.empty()) {
      std::string said = c.said;
      said.replace(said.find("<culprit>"), 9, (root / c.at).string());
      EXPECT_EQ(fault_text(walked, w), walked + said) << c.walked;
    }
    // The service's own folders are walked so as root, at the start and for each request alike.
    EXPECT_EQ(service_folder(walked).fault, c.fault) << c.walked;
    // Only the judgement stops it: unjudged, the same path is reached.
    if (c.fault == Fault::Changeable) {
      EXPECT_EQ(walk((root / c.walked).string()).fault, Fault::None) << c.walked;
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace vornhelm::server::folders
