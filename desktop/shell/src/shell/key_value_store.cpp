/*
 * Keeps a map of JSON values in memory and writes it to one file through a codec, with a
 * background thread that saves after a quiet delay. set() marks the map dirty and pushes back the
 * due time. The saver thread waits for that time and calls save_locked(), which copies the map and
 * releases the state lock while serializing and writing under a separate write lock. It then
 * records or clears the error. flush() runs the same save on the caller's thread. StoreCollection
 * shares one store per normalized absolute path and flushes them when closed, on request and on
 * destruction.
 */
#include "desktop/shell/src/shell/key_value_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarnwick_desktop::shell {
namespace fs = std::filesystem;

std::string store_to_pretty_json(const StoreMap& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [k, v] : map) object[k] = v;
  return object.dump(2);
}

std::expected<StoreMap, std::string> store_from_json(std::string_view text) {
  try {
    auto object = nlohmann::json::parse(text);
    // A top-level array or scalar is refused rather than read as an empty map, so a file holding
    // one is never overwritten by open().
    if (!object.is_object()) return std::unexpected(std::string("invalid type: expected a map of keys to values"));
    StoreMap out;
    for (auto& [k, v] : object.items()) out.emplace(k, v);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

StoreCodec plain_json_codec() {
  return StoreCodec{[](const StoreMap& map) -> std::expected<std::string, std::string> { return store_to_pretty_json(map); },
                    [](std::string_view bytes) { return store_from_json(bytes); }};
}

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes `bytes` to a fresh temporary file beside `path` (mode 0600), syncs it and renames it over
// `path`; the temporary file is removed on any failure.
std::expected<void, std::string> write_atomically(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // The error is ignored: if the folder cannot be made, mkstemp below fails and reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string temp = path.string() + ".XXXXXX";
  // mkstemp fills the six X in temp itself, so the temporary file sits in the target's folder and
  // the rename below stays on one file system.
  int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) return std::unexpected(errno_text("failed to create " + temp));
  auto fail = [&](const std::string& what) {
    auto text = errno_text(what);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(text);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("failed to set the mode of " + temp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write may be partial or interrupted; the loop resumes from the first byte not yet written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to write " + temp);
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename ensures the name never points at a file whose contents have not
  // reached the disk.
  if (::fsync(fd) != 0) return fail("failed to sync " + temp);
  // Handled apart from fail(), because the descriptor is gone after this call and must not be
  // closed twice.
  if (::close(fd) != 0) {
    auto text = errno_text("failed to close " + temp);
    ::unlink(temp.c_str());
    return std::unexpected(text);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto text = errno_text("failed to rename " + temp);
    ::unlink(temp.c_str());
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<KeyValueStore>, std::string> KeyValueStore::open(fs::path path, StoreCodec codec,
                                                                              std::chrono::milliseconds save_delay) {
  StoreMap map;
  // A missing or unopenable file starts an empty map; only a file that opens but does not decode
  // makes open() fail.
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    auto decoded = codec.deserialize(text.str());
    if (!decoded) return std::unexpected(decoded.error());
    map = std::move(*decoded);
  }
  // Built with new because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<KeyValueStore>(new KeyValueStore(std::move(path), std::move(codec), save_delay, std::move(map)));
}

KeyValueStore::KeyValueStore(fs::path path, StoreCodec codec, std::chrono::milliseconds delay, StoreMap map)
    : path_(std::move(path)), codec_(std::move(codec)), delay_(delay), map_(std::move(map)) {
  // Started last, after every field the thread reads has been set.
  saver_ = std::thread([this] { run_saver(); });
}

KeyValueStore::~KeyValueStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining before flush() keeps the final save from overlapping the thread's own; anything still
  // dirty is then written here.
  saver_.join();
  (void)flush();
}

std::optional<nlohmann::json> KeyValueStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void KeyValueStore::set(const std::string& key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    map_[key] = std::move(value);
    dirty_ = true;
    // With a 100 ms delay, sets at 0, 50 and 120 ms give a single save at about 220 ms.
    due_ = std::chrono::steady_clock::now() + delay_;  // each change moves the save back
  }
  wake_.notify_all();
}

std::expected<void, std::string> KeyValueStore::save_locked(std::unique_lock<std::mutex>& lock) {
  if (!dirty_) return {};
  StoreMap snapshot = map_;
  // Cleared before unlocking, so a set() made during the write marks the map dirty again and gets
  // a save of its own.
  dirty_ = false;
  lock.unlock();
  std::expected<void, std::string> result;
  {
    std::lock_guard write_lock(write_mutex_);
    auto bytes = codec_.serialize(snapshot);
    result = bytes ? write_atomically(path_, *bytes) : std::unexpected(bytes.error());
  }
  lock.lock();
  if (!result) {
    dirty_ = true;  // not lost: the next save or flush tries again
    last_error_ = result.error();
  } else {
    last_error_.clear();
  }
  return result;
}

std::expected<void, std::string> KeyValueStore::flush() {
  std::unique_lock lock(mutex_);
  return save_locked(lock);
}

std::string KeyValueStore::last_save_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void KeyValueStore::run_saver() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!dirty_) {
      wake_.wait(lock, [&] { return stopping_ || dirty_; });
      continue;
    }
    // Returns true only when stopping; a change still pending then is left to the destructor's
    // flush().
    if (wake_.wait_until(lock, due_, [&] { return stopping_; })) break;
    // due_ may have moved later while waiting; if it did, the loop goes round and waits for the
    // new time.
    if (dirty_ && std::chrono::steady_clock::now() >= due_) {
      bool failed = !save_locked(lock);
      // A failed save waits for the next change or flush rather than retrying in a loop.
      if (failed) wake_.wait(lock, [&] { return stopping_ || due_ > std::chrono::steady_clock::now(); });
    }
  }
}

StoreCollection::StoreCollection(StoreCodec codec, std::chrono::milliseconds save_delay)
    : codec_(std::move(codec)), delay_(save_delay) {}

StoreCollection::~StoreCollection() { (void)flush_all(); }

std::expected<std::shared_ptr<KeyValueStore>, std::string> StoreCollection::open(const fs::path& path) {
  std::lock_guard lock(mutex_);
  // Normalizing makes "dir/../a.json" and "a.json", from the same working folder, share one store.
  fs::path key = fs::absolute(path).lexically_normal();
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;
  auto store = KeyValueStore::open(key, codec_, delay_);
  // A failed open is not remembered, so the next open of that path reads the file again.
  if (store) stores_.emplace(key, *store);
  return store;
}

void StoreCollection::close(const fs::path& path) {
  std::shared_ptr<KeyValueStore> store;
  {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(fs::absolute(path).lexically_normal());
    if (it == stores_.end()) return;
    // The store is taken out under the lock and flushed after it is released, so a slow write does
    // not hold up other opens.
    store = std::move(it->second);
    stores_.erase(it);
  }
  (void)store->flush();
}

std::expected<void, std::string> StoreCollection::flush_all() {
  std::vector<std::shared_ptr<KeyValueStore>> stores;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, store] : stores_) stores.push_back(store);
  }
  std::expected<void, std::string> first;
  for (const auto& store : stores) {
    auto r = store->flush();
    // Only the first failure is kept; later ones are dropped, though every store is still flushed.
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace tarnwick_desktop::shell
