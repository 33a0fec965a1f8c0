// The shell's key-value store (one store per file, delayed atomic saves, flush at exit) and the
// encrypted settings store's key, envelope and tamper cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/shell/src/shell/key_value_store.hpp"
#include "desktop/shell/src/utils/config/base64.hpp"
#include "desktop/shell/src/utils/config/encrypted_store.hpp"
#include "desktop/shell/tests/eventually.hpp"

namespace tarnwick_desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh directory under the system temp directory for one test and removes it, with
// everything in it, when the test's scope ends.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kvstore-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable buffer
    // that lives until the call returns.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Reads the whole file as raw bytes; if the file cannot be opened, nothing is inserted and the
// result is an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// is complete before any later read.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

using testing::eventually;

// Counts the entries directly inside dir, files and directories alike, without descending; a count
// above one reveals a temporary file left by a save.
std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(KeyValueStore, DelayedSaveIsAtomicAndPrivate) {
  TempDir dir;
  const fs::path file = dir.path / "store.json";
  auto store = shell::KeyValueStore::open(file, shell::plain_json_codec());
  ASSERT_TRUE(store) << store.error();
  (*store)->set("a", 1);
  (*store)->set("b", "two");
  (*store)->set("a", 3);  // the last value of a burst is the one saved
  // The save is delayed, so the file's existence and its final content are both polled rather than
  // checked at once; the second wait also covers a save that lands between the sets.
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  ASSERT_TRUE(eventually([&] { return nlohmann::json::parse(read_file(file)) == nlohmann::json({{"a", 3}, {"b", "two"}}); }));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking keeps only the permission bits, so this demands read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory held only the store's file, so exactly one entry means a write to a temporary
  // name followed by a rename left nothing behind.
  EXPECT_EQ(entries_in(dir.path), 1u) << "a temporary file was left behind";

  // A second open reads the saved file back, so the value must round-trip from disk; a key never
  // set gives an empty result rather than null JSON.
  auto again = shell::KeyValueStore::open(file, shell::plain_json_codec());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("a"), nlohmann::json(3));
  EXPECT_FALSE((*again)->get("missing"));
}

TEST(KeyValueStore, PendingChangeIsWrittenWhenTheCollectionEnds) {
  TempDir dir;
  const fs::path file = dir.path / "settings.json";
  {
    // With a one-hour delay the timer cannot fire during the test, so only the collection's
    // destruction at the closing brace can write the file.
    shell::StoreCollection stores(shell::plain_json_codec(), 1h);  // the delayed save never comes
    auto a = stores.open(file);
    // A path with an extra "." component names the same file, and the collection must hand back
    // the very same store object for it.
    auto b = stores.open(dir.path / "." / "settings.json");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get()) << "one store per file";
    (*a)->set("k", true);
    // Nothing on disk yet, so the file checked after the scope can only come from the flush at the
    // collection's end.
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(nlohmann::json::parse(read_file(file)), nlohmann::json({{"k", true}}));
}

TEST(KeyValueStore, UndecodableFileIsRefusedAndKept) {
  TempDir dir;
  const fs::path file = dir.path / "store.json";
  // The file holds truncated JSON; opening must fail and leave its bytes exactly as they were.
  write_file(file, "[1, 2");
  auto store = shell::KeyValueStore::open(file, shell::plain_json_codec());
  EXPECT_FALSE(store);
  EXPECT_EQ(read_file(file), "[1, 2");
}

// Valid cases are checked both ways, decoding to the bytes and encoding them back to the same
// text, so the encoder must emit padding; invalid cases only need decoding to fail.
TEST(Base64, StrictDecoding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},          {"Zg==", "f"},   {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/8=", "\xfb\xff"},
      {"Zg", std::nullopt},     // padding required
      {"Zh==", std::nullopt},   // non-zero trailing bits
      {"Zm9v\n", std::nullopt}, // no white space
      {"Zg==Zg==", std::nullopt},
      {"-_8=", std::nullopt},   // the URL-safe alphabet is not this one
  };
  for (const auto& [text, bytes] : cases) {
    auto decoded = base64::decode(text);
    // A case with no expected bytes is one the strict decoder must refuse.
    if (!bytes) {
      EXPECT_FALSE(decoded) << text;
      continue;
    }
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *bytes);
    EXPECT_EQ(base64::encode(*bytes), text);
  }
}

// Keeps secrets in an ordinary map and hands out a SecretAccess whose getter and setter read and
// write it; fail_store makes every write fail with a fixed text.
struct SettingsStoreVault {
  std::map<std::string, std::string, std::less<>> secrets;
  bool fail_store = false;
  // Both lambdas capture this, so the vault must outlive every access object it hands out.
  secret_store::SecretAccess access() {
    return {[this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
              auto it = secrets.find(key);
              // An absent key is a successful empty optional, not an error.
              if (it == secrets.end()) return std::nullopt;
              return it->second;
            },
            [this](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
              if (fail_store) return std::unexpected(std::string("vault is read-only"));
              secrets[std::string(key)] = std::string(value);
              return {};
            }};
  }
};

using encrypted_store::KeyCell;

TEST(EncryptedStore, KeyIsMadeOnceAndReadBack) {
  SettingsStoreVault vault;
  KeyCell first;
  // With an empty vault the key is generated and written under store_encryption_key.
  ASSERT_TRUE(encrypted_store::init_store_encryption_key(vault.access(), first));
  ASSERT_EQ(vault.secrets.count("store_encryption_key"), 1u);
  // 44 base64 characters encode 32 bytes; the bad-key cases below show that 31 and 33 bytes are
  // refused.
  EXPECT_EQ(vault.secrets["store_encryption_key"].size(), 44u);
  const shell::StoreMap map{{"theme", "dark"}, {"count", 2}};
  auto file = encrypted_store::serialize_encrypted_store(map, first);
  ASSERT_TRUE(file) << file.error();

  // A fresh cell loads the stored key instead of making another, so the file written with the
  // first cell opens with the second.
  KeyCell second;  // the next start
  ASSERT_TRUE(encrypted_store::init_store_encryption_key(vault.access(), second));
  auto back = encrypted_store::deserialize_encrypted_store(*file, second);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, map);
  // A set cell is kept as it is.
  EXPECT_TRUE(encrypted_store::init_store_encryption_key(vault.access(), second));
}

TEST(EncryptedStore, BadStoredKeysAndVaultFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {base64::encode(std::string(31, 'k')), "invalid store encryption key length"},
      {base64::encode(std::string(33, 'k')), "invalid store encryption key length"},
      {"not base64!", "Invalid Base64 text"},
  };
  // Each bad stored value must fail with an error beginning with the given text, leave the cell
  // empty and remain unchanged in the vault.
  for (const auto& [stored, text] : cases) {
    SettingsStoreVault vault;
    vault.secrets["store_encryption_key"] = stored;
    KeyCell cell;
    auto r = encrypted_store::init_store_encryption_key(vault.access(), cell);
    ASSERT_FALSE(r) << stored;
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind(text, 0), 0u) << r.error();
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(vault.secrets["store_encryption_key"], stored) << "a bad key is never replaced";
  }
  // No key is stored and the vault refuses the write, so the vault's own error text is passed
  // through unchanged and the cell stays empty.
  SettingsStoreVault read_only;
  read_only.fail_store = true;
  KeyCell cell;
  auto r = encrypted_store::init_store_encryption_key(read_only.access(), cell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vault is read-only");
  EXPECT_EQ(cell.get(), nullptr);
}

// Each test gets a new vault and a cell holding a freshly made key; envelope and read turn a map
// into editable JSON and back, so tests can tamper with one field.
class EncryptedStoreFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(encrypted_store::init_store_encryption_key(vault.access(), cell)); }
  nlohmann::json envelope(const shell::StoreMap& map) {
    auto file = encrypted_store::serialize_encrypted_store(map, cell);
    EXPECT_TRUE(file);
    return nlohmann::json::parse(*file);
  }
  std::expected<shell::StoreMap, std::string> read(const nlohmann::json& j) {
    return encrypted_store::deserialize_encrypted_store(j.dump(), cell);
  }
  SettingsStoreVault vault;
  KeyCell cell;
};

TEST_F(EncryptedStoreFile, LayoutAndFreshNonces) {
  const shell::StoreMap map{{"k", nlohmann::json::array({1, 2})}};
  auto one = encrypted_store::serialize_encrypted_store(map, cell);
  auto two = encrypted_store::serialize_encrypted_store(map, cell);
  ASSERT_TRUE(one && two);
  // Same map and same key but different text, because each serialisation draws a new nonce.
  EXPECT_NE(*one, *two);
  auto j = nlohmann::json::parse(*one);
  const std::string nonce = j["nonce"], ciphertext = j["ciphertext"];
  // Pins the exact layout: two-space indent, nonce before ciphertext, no trailing newline.
  EXPECT_EQ(*one, "{\n  \"nonce\": \"" + nonce + "\",\n  \"ciphertext\": \"" + ciphertext + "\"\n}");
  // Sixteen base64 characters hold twelve bytes, the nonce length named in the tampering test.
  EXPECT_EQ(nonce.size(), 16u);
  for (const auto& file : {*one, *two}) EXPECT_EQ(encrypted_store::deserialize_encrypted_store(file, cell), map);
}

TEST_F(EncryptedStoreFile, TamperedFilesAreRefused) {
  auto j = envelope({{"k", "v"}});
  auto nonce16 = j;
  // Sixteen well-formed base64 bytes still fail the nonce length check, which comes before any
  // decryption.
  nonce16["nonce"] = base64::encode(std::string(16, 'n'));
  EXPECT_EQ(read(nonce16).error(), "invalid store nonce length: expected 12, got 16");

  auto flipped = j;
  std::string c = j["ciphertext"];
  // Swapping between A and B always changes the first character, whatever it was, so the
  // ciphertext's first byte changes and authentication must reject it.
  c[0] = c[0] == 'A' ? 'B' : 'A';
  flipped["ciphertext"] = c;
  auto r = read(flipped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed to decrypt store payload: ", 0), 0u) << r.error();

  auto truncated = j;
  // Five bytes decode as valid base64 but cannot be an authenticated payload, so decryption fails.
  truncated["ciphertext"] = base64::encode(std::string(5, 'x'));
  EXPECT_EQ(read(truncated).error().rfind("failed to decrypt store payload: ", 0), 0u);

  auto bad_base64 = j;
  // The space makes strict decoding fail, and that error is reported instead of a nonce length
  // error.
  bad_base64["nonce"] = "AAAA AAAAAAAAAAA";
  EXPECT_EQ(read(bad_base64).error().rfind("Invalid Base64 text", 0), 0u);

  KeyCell other;
  SettingsStoreVault other_vault;
  ASSERT_TRUE(encrypted_store::init_store_encryption_key(other_vault.access(), other));
  EXPECT_FALSE(encrypted_store::deserialize_encrypted_store(j.dump(), other)) << "another key must not open it";

  // A cell that was never initialised fails both ways with the same message.
  KeyCell empty;
  EXPECT_EQ(encrypted_store::deserialize_encrypted_store(j.dump(), empty).error(),
            "store encryption key has not been initialized");
  EXPECT_EQ(encrypted_store::serialize_encrypted_store({}, empty).error(), "store encryption key has not been initialized");
}

TEST_F(EncryptedStoreFile, PlainStoreIsReadAndRewrittenEncrypted) {
  TempDir dir;
  const fs::path file = dir.path / "store.json";
  // The file holds plain JSON, not an envelope, yet the encrypted codec still opens it.
  write_file(file, R"({"theme": "light", "n": 1})");
  {
    auto store = shell::KeyValueStore::open(file, encrypted_store::encrypted_store_codec(cell));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->get("theme"), nlohmann::json("light"));
    (*store)->set("n", 2);
  }
  // Closing the store rewrote the file as an envelope, so the plain value no longer appears
  // anywhere in its text.
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("light"), std::string::npos);
  auto back = encrypted_store::deserialize_encrypted_store(text, cell);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (shell::StoreMap{{"theme", "light"}, {"n", 2}}));
  // Neither an envelope nor an object: the parser's error.
  EXPECT_FALSE(encrypted_store::deserialize_encrypted_store("plain text", cell));
  EXPECT_FALSE(encrypted_store::deserialize_encrypted_store("[1]", cell));
}

// An independent reader (python3-cryptography) opens the file with the key from the vault.
TEST_F(EncryptedStoreFile, IndependentReaderDecrypts) {
  TempDir dir;
  auto file = encrypted_store::serialize_encrypted_store({{"greeting", "hello"}}, cell);
  ASSERT_TRUE(file);
  write_file(dir.path / "store.json", *file);
  // The vault's base64 key is written to a file, which the script decodes strictly.
  write_file(dir.path / "key", vault.secrets["store_encryption_key"]);
  write_file(dir.path / "read.py",
             "import base64, json, sys\n"
             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
             "d = sys.argv[1]\n"
             "key = base64.b64decode(open(d + '/key').read(), validate=True)\n"
             "env = json.load(open(d + '/store.json'))\n"
             "plain = AESGCM(key).decrypt(base64.b64decode(env['nonce']), base64.b64decode(env['ciphertext']), None)\n"
             "open(d + '/out', 'w').write(json.dumps(json.loads(plain), sort_keys=True))\n");
  // The script gets the directory as its argument; a zero exit status means it decrypted and
  // parsed the payload.
  const std::string cmd = "/usr/bin/python3 " + (dir.path / "read.py").string() + " " + dir.path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // sort_keys plus json.dumps's default separators give exactly this text.
  EXPECT_EQ(read_file(dir.path / "out"), R"({"greeting": "hello"})");
}

}  // namespace
}  // namespace tarnwick_desktop
