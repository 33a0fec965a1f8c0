// The vault through its handlers and its snapshot reader, on real folders in a temporary directory.
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "testing/allocation_watch/allocation_watch.hpp"
#include "desktop/vornhelm/src/handlers/handlers.hpp"
#include "desktop/vornhelm/src/server/log_capture.hpp"
#include "desktop/vornhelm/src/server/vault.hpp"

namespace vornhelm::server::vault {
namespace {

namespace fs = std::filesystem;

// The device id every Service here reports; vault_key(kUid) derives the same key, so snapshots
// sealed by the test open as if the service had written them.
constexpr DeviceUid kUid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A fresh folder per test: mkdtemp fills in the XXXXXX inside the mutable buffer, and the folder
// goes with all it holds when the object does.
class TempRoot {
 public:
  TempRoot() {
    std::string t = (fs::temp_directory_path() / "vornhelm-vault-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything under `root` but the real vault folder and what it holds: type, link target, mode,
// contents. Links are listed, never followed.
std::map<std::string, std::string> tree(const fs::path& root, const fs::path& vault) {
  // lstat, and the iterator's default of not following folder links, keep every link a leaf listed
  // with its target.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // Skipped only while it is a real folder: if the vault path is a link, it is listed with its
    // target like any other entry, so a swap shows in the comparison.
    if (p == vault && S_ISDIR(st.st_mode)) {
      it.disable_recursion_pending();
      continue;
    }
    // The whole st_mode in decimal, type bits included, so a change of permissions or of kind
    // makes two trees differ.
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) what += " " + read_file(p);
    out[fs::relative(p, root).string()] = what;
  }
  return out;
}

// The handlers as the service runs them, the vault folder `vault_dir`.
class Service {
 public:
  // Every handler call goes through services_, whose vault folder is the one given and whose
  // device id is always kUid.
  explicit Service(std::string vault_dir) {
    logging::init();
    logging::capture_line("the vault test's first line\n");  // the buffer exists from the first line on
    services_.vault_dir = std::move(vault_dir);
    services_.device_uid = [] { return std::expected<DeviceUid, std::string>(kUid); };
  }
  std::string store(const std::string& path, const std::string& value = "secret") {
    return reply(handlers::store_secret(services_, {path, "device", value}));
  }
  std::string get(const std::string& path) { return reply(handlers::get_secret(services_, {path, "device"})); }
  std::string destroy(const std::string& path) { return reply(handlers::destroy_stronghold(services_, {path})); }

 private:
  // A failed outcome becomes text starting "handler failed: ", which none of the expected JSON
  // replies matches.
  static std::string reply(const handlers::HandlerOutcome& outcome) {
    if (!outcome) return "handler failed: " + outcome.error().display();
    return outcome->json_string;
  }
  handlers::Services services_;
  logging::ConnectionCapture capture_;
};

// Only the prefix is checked, since the reason after it differs from row to row.
bool not_allowed(const std::string& reply) { return reply.starts_with(R"({"Err":{"NotAllowed":)"); }

// Each row: its folders, the path a client sends, and whether that path is the vault folder. In
// every row nothing outside the vault folder is created, written or removed, whatever the client
// asks.
TEST(VaultPath, DecidedOnThePathTheKernelResolves) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root, Service& service)> set_up;
    std::function<std::string(const fs::path& root)> path;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"a link then ..",
       [](const fs::path& r, Service&) {
         // base/link-deep/.. resolves through the link to outside, not back to base, so the path
         // names outside/vault although its text reads as base/vault.
         fs::create_directories(r / "outside" / "deep");
         fs::create_directory_symlink(r / "outside" / "deep", r / "base" / "link-deep");
       },
       [](const fs::path& r) { return (r / "base" / "link-deep" / ".." / "vault").string(); }, false},
      {"a link then .. with the vault folder made",
       [](const fs::path& r, Service&) {
         fs::create_directories(r / "outside" / "deep");
         fs::create_directory(r / "outside" / "vault");
         // With a vault folder on both sides, the kernel's resolution still lands outside.
         fs::create_directory(r / "base" / "vault");
         fs::create_directory_symlink(r / "outside" / "deep", r / "base" / "link-deep");
       },
       [](const fs::path& r) { return (r / "base" / "link-deep" / ".." / "vault").string(); }, false},
      {"a link as the last component",
       [](const fs::path& r, Service&) {
         // Even a link whose target is the vault folder itself is refused.
         fs::create_directory(r / "base" / "vault");
         fs::create_directory_symlink(r / "base" / "vault", r / "base" / "alias");
       },
       [](const fs::path& r) { return (r / "base" / "alias").string(); }, false},
      {"a link in the middle",
       [](const fs::path& r, Service&) { fs::create_directory_symlink(r / "base", r / "base-link"); },
       [](const fs::path& r) { return (r / "base-link" / "vault").string(); }, false},
      {"the vault folder's parent reached through a link and ..",
       [](const fs::path& r, Service&) {
         // down leads to outside/base, so .. is outside, and the path ends at outside/base/vault:
         // same last names as the vault folder, but not it.
         fs::create_directories(r / "outside" / "base");
         fs::create_directory_symlink(r / "outside" / "base", r / "base" / "down");
       },
       [](const fs::path& r) { return (r / "base" / "down" / ".." / "base" / "vault").string(); }, false},
      {". and repeated separators", [](const fs::path&, Service&) {},
       [](const fs::path& r) { return r.string() + "//base/./vault//."; }, true},
      {"a trailing separator on a folder that exists",
       [](const fs::path& r, Service&) { fs::create_directory(r / "base" / "vault"); },
       [](const fs::path& r) { return (r / "base" / "vault").string() + "/"; }, true},
      {"another folder", [](const fs::path& r, Service&) { fs::create_directories(r / "outside"); },
       [](const fs::path& r) { return (r / "outside").string(); }, false},
      {"the folder swapped for a link between two requests",
       [](const fs::path& r, Service& service) {
         // The first store succeeds and creates the folder. The folder is then moved out and a
         // link to it put in its place, so later requests could reach the same files only through
         // the link.
         ASSERT_EQ(service.store((r / "base" / "vault").string(), "before"), R"({"Ok":"Secret stored successfully"})");
         fs::create_directory(r / "outside");
         fs::rename(r / "base" / "vault", r / "outside" / "old-vault");
         fs::create_directory_symlink(r / "outside" / "old-vault", r / "base" / "vault");
       },
       [](const fs::path& r) { return (r / "base" / "vault").string(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempRoot root;
    const fs::path& r = root.path();
    fs::create_directory(r / "base");
    const fs::path vault = r / "base" / "vault";
    // The vault folder is r/base/vault and, unless a row makes it, does not exist yet.
    Service service(vault.string());
    row.set_up(r, service);
    // Taken after set_up, so the comparison judges only the four requests below.
    const auto before = tree(r, vault);
    const std::string path = row.path(r);
    // In this order an allowed path finds no secret, stores one, reads it back and destroys it. A
    // refused path must be refused at every step, the reads included.
    const std::string replies[] = {service.get(path), service.store(path), service.get(path), service.destroy(path)};
    if (row.allowed) {
      EXPECT_EQ(replies[0], R"({"Ok":null})");
      EXPECT_EQ(replies[1], R"({"Ok":"Secret stored successfully"})");
      EXPECT_EQ(replies[2], R"({"Ok":"secret"})");
      EXPECT_EQ(replies[3], R"({"Ok":"Stronghold destroyed successfully"})");
    } else {
      for (const auto& reply : replies) EXPECT_TRUE(not_allowed(reply)) << reply;
    }
    // Holds in every row: an allowed row touches only the excluded vault folder, and a refused one
    // changes nothing.
    EXPECT_EQ(tree(r, vault), before);
    if (row.allowed) {
      // symlink_status does not follow links, so this shows a real folder stands where the vault
      // belongs.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(vault)));
    }
  }
}

TEST(VaultPath, RefusalsSayWhy) {
  TempRoot root;
  const fs::path& r = root.path();
  fs::create_directories(r / "base" / "vault");
  fs::create_directory_symlink(r / "base", r / "link");
  const std::string vault = (r / "base" / "vault").string();
  Service service(vault);
  const std::string via_link = (r / "link" / "vault").string();
  EXPECT_EQ(service.get(via_link),
            R"({"Err":{"NotAllowed":"Stronghold path )" + via_link + R"( passes through a symbolic link"}})");
  EXPECT_EQ(service.get(r.string()),
            R"({"Err":{"NotAllowed":"Stronghold path )" + r.string() + " is not the vault folder " + vault + R"("}})");
  // An empty path leaves two spaces between "path" and "is".
  EXPECT_EQ(service.get(""), R"({"Err":{"NotAllowed":"Stronghold path  is not the vault folder )" + vault + R"("}})");
  // A vault folder configured through a link is refused for every path.
  Service linked((r / "link" / "vault").string());
  // Configured through a link, even the real folder's own path is refused, and the message names
  // the configured path.
  EXPECT_EQ(linked.get(vault),
            R"({"Err":{"NotAllowed":"The vault folder )" + via_link + R"( passes through a symbolic link"}})");
}

// A read of a vault that does not exist answers null and creates nothing, and a destroy fails with
// ENOENT; the store alone creates the missing folders.
TEST(VaultPath, FoldersThatDoNotExistYetAreMadeOnlyByAStore) {
  TempRoot root;
  const fs::path vault = root.path() / "data" / "app" / "vault";
  Service service(vault.string());
  EXPECT_EQ(service.get(vault.string()), R"({"Ok":null})");
  EXPECT_FALSE(fs::exists(root.path() / "data"));
  EXPECT_EQ(service.destroy(vault.string()),
            R"j({"Err":{"UnexpectedError":"Could not destroy stronghold: No such file or directory (os error 2)"}})j");
  EXPECT_EQ(service.store(vault.string()), R"({"Ok":"Secret stored successfully"})");
  struct stat st{};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  // Masking with 07777 drops the type bits, leaving the permission, set-id and sticky bits to
  // compare.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((vault / "stronghold").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(service.get(vault.string()), R"({"Ok":"secret"})");
}

// Snapshots as another writer could have left them, read through GetSecret.
class Snapshot : public ::testing::Test {
 protected:
  // Members start in declaration order, root_ then vault_ then service_, so vault_ is built from
  // an existing root; the vault folder itself is made in the body.
  Snapshot() : vault_(root_.path() / "vault"), service_(vault_.string()) { fs::create_directory(vault_); }
  void put(std::string_view file) { write_file(vault_ / "stronghold", file); }
  std::string get() { return service_.get(vault_.string()); }
  static std::string sealed_state(const std::map<std::string, std::string>& records) {
    return seal_snapshot(vault_key(kUid), encode_state(records));
  }

  TempRoot root_;
  fs::path vault_;
  Service service_;
};

// The buffer is first sized by LZ4_compressBound, the most a compressed block can take, then cut
// to what LZ4_compress_default wrote.
std::string lz4(std::string_view plain) {
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
  out.resize(static_cast<std::size_t>(
      LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()), static_cast<int>(out.size()))));
  return out;
}

// Each damaged block is sealed with the right key, so only the block itself is at fault when it is
// decompressed.
TEST_F(Snapshot, DamagedBlocksEndTheReadAtOnceWithinTheFormatsBound) {
  const std::string state = encode_state({{"device", std::string(40, 'x')}});
  const std::string good = lz4(state);
  struct Row {
    const char* name;
    std::string block;
  };
  const Row rows[] = {
      {"an empty block", ""},
      {"a block cut short", good.substr(0, good.size() - 3)},
      {"a literal run longer than the block", std::string("\xf0\xff\xff\x05", 4) + "abc"},
      {"a match before the start of the output", std::string("\x1f", 1) + "a" + std::string("\x10\x00", 2) + "\x00"},
      {"a match with offset zero", std::string("\x1f", 1) + "a" + std::string("\x00\x00", 2) + "\x00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(seal_block(vault_key(kUid), row.block));
    // Started after the file is written, so only the read is measured. For the five-byte "match
    // with offset zero" block the bound is 255 × 5 + 65536 = 66811 bytes; for the empty block,
    // 65536.
    tarnwick::testing::AllocationWatch watch;
    EXPECT_EQ(get(),
              R"({"Err":{"UnexpectedError":"Could not initiate or load stronghold while getting secret: The vault snapshot is damaged"}})");
    // Nothing of the read may ask for more than the block could ever expand to, plus the file.
    EXPECT_LE(watch.largest_allocation(), 255 * row.block.size() + 64 * 1024);
  }
}

// 4 << 20 is 4194304 bytes of 'a'. The assertion below makes sure the block really expands more
// than 250-fold, so a read bound tighter than LZ4's limit would fail here.
TEST_F(Snapshot, BlocksThatExpandTheMostStillOpen) {
  // Runs of one byte compress close to LZ4's 255-fold limit.
  const std::string value(4 << 20, 'a');
  const std::string block = lz4(encode_state({{"device", value}}));
  ASSERT_GT(value.size() / block.size(), 250u);
  put(seal_block(vault_key(kUid), block));
  const std::string reply = get();
  // EXPECT_TRUE on the comparison rather than EXPECT_EQ, so a failure prints 300 characters
  // instead of megabytes.
  EXPECT_TRUE(reply == R"({"Ok":")" + value + R"("})") << reply.substr(0, 300);
}

// The damaged row matters because its literals, which hold the marker, are decoded before the
// failure. The check is that marker_freed() stays false for it as for a snapshot that opens.
TEST_F(Snapshot, EveryBufferThatHeldPlaintextIsWipedBeforeItIsFreed) {
  const std::string marker = "MARKER-of-the-plaintext-0123456789";
  const std::string state = encode_state({{"device", marker + marker}});
  struct Row {
    const char* name;
    std::string block;
  };
  const std::string good = lz4(state);
  const Row rows[] = {
      {"a snapshot that opens", good},
      // The literals decode, then the match that follows reaches before the start.
      {"a block damaged after its literals", good.substr(0, good.size() - 5) + std::string("\x0f\xff\x7f", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = seal_block(vault_key(kUid), row.block);
    // The folder is resolved and the file put before the watch starts, so only Vault::open and the
    // freeing of its result are watched.
    auto folder = VaultFolder::resolve(vault_.string(), vault_.string());
    ASSERT_TRUE(folder.has_value()) << folder.error();
    put(file);
    {
      tarnwick::testing::AllocationWatch watch(marker);
      { auto opened = Vault::open(std::move(*folder), [] { return std::expected<DeviceUid, std::string>(kUid); }); }
      // The inner scope has ended, so the opened vault and its buffers are freed before this
      // check.
      EXPECT_FALSE(watch.marker_freed());
    }
  }
}

// The index is the byte offset where the bad sequence starts. After four bytes forming one valid
// character, the \xc3 followed by "(" fails at index 4.
TEST_F(Snapshot, StoredValuesThatAreNotUtf8GiveTheDecodersError) {
  struct Row {
    std::string value;
    std::string reply;
  };
  const Row rows[] = {
      {"plain", R"({"Ok":"plain"})"},
      {"\xff", R"({"Err":{"UnexpectedError":"Could not get secret: invalid utf-8 sequence of 1 bytes from index 0"}})"},
      {"ab\xe2\x82", R"({"Err":{"UnexpectedError":"Could not get secret: incomplete utf-8 byte sequence from index 2"}})"},
      {"ok\xed\xa0\x80", R"({"Err":{"UnexpectedError":"Could not get secret: invalid utf-8 sequence of 1 bytes from index 2"}})"},
      {"\xf0\x9f\x98\x80\xc3(", R"({"Err":{"UnexpectedError":"Could not get secret: invalid utf-8 sequence of 1 bytes from index 4"}})"},
  };
  for (const Row& row : rows) {
    put(sealed_state({{"device", row.value}}));
    EXPECT_EQ(get(), row.reply);
  }
}

// The link's target is sealed with the right key, so a read that followed it would succeed. The
// reply carries ELOOP instead: the read fails on the link itself.
TEST_F(Snapshot, ALinkInPlaceOfTheSnapshotIsNotFollowed) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  write_file(elsewhere, sealed_state({{"device", "from elsewhere"}}));
  fs::create_symlink(elsewhere, vault_ / "stronghold");
  EXPECT_EQ(get(),
            R"j({"Err":{"UnexpectedError":"Could not initiate or load stronghold while getting secret: Too many levels of symbolic links (os error 40)"}})j");
}

}  // namespace
}  // namespace vornhelm::server::vault
