// The shell's persistent key-value store: JSON values by key, one store per file. The file is read
// when the store is opened and written back 100 ms after the last change, through the serializer the
// application registered (the settings store's is the encrypted one). A save writes a temporary file
// beside the store, readable by the user alone, and renames it over the store, so a crash never
// leaves half a file. Pending saves are written when the collection is flushed or destroyed: at exit
// and before the program restarts itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick_desktop::shell {

using StoreMap = std::map<std::string, nlohmann::json>;
using StoreSerializer = std::function<std::expected<std::string, std::string>(const StoreMap&)>;
using StoreDeserializer = std::function<std::expected<StoreMap, std::string>(std::string_view bytes)>;

struct StoreCodec {
  StoreSerializer serialize;
  StoreDeserializer deserialize;
};

// The store's contents as pretty-printed JSON (two-space indentation), and back from a JSON object.
std::string store_to_pretty_json(const StoreMap& map);
std::expected<StoreMap, std::string> store_from_json(std::string_view text);

// Plain pretty-printed JSON, the shell's own form when no other is registered.
StoreCodec plain_json_codec();

class KeyValueStore {
 public:
  // Loads the file when it exists; a file that does not decode is an error (its text the
  // deserializer's), so nothing in it is overwritten by an empty store.
  static std::expected<std::shared_ptr<KeyValueStore>, std::string> open(
      std::filesystem::path path, StoreCodec codec,
      std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  std::optional<nlohmann::json> get(const std::string& key) const;
  // Sets the value and schedules a save; the change is visible at once.
  void set(const std::string& key, nlohmann::json value);
  // Writes a pending change now; the error of the save when it fails (the change stays pending).
  std::expected<void, std::string> flush();
  // The error of the last delayed save that failed, or empty.
  std::string last_save_error() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  KeyValueStore(std::filesystem::path path, StoreCodec codec, std::chrono::milliseconds delay, StoreMap map);
  void run_saver();
  std::expected<void, std::string> save_locked(std::unique_lock<std::mutex>& lock);

  std::filesystem::path path_;
  StoreCodec codec_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::mutex write_mutex_;  // one write of the file at a time
  StoreMap map_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::string last_error_;
  std::thread saver_;
};

// The store plugin: hands out one store per file, so every caller of one path shares its contents,
// and flushes them all on request and when destroyed.
class StoreCollection {
 public:
  explicit StoreCollection(StoreCodec codec, std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
  ~StoreCollection();

  std::expected<std::shared_ptr<KeyValueStore>, std::string> open(const std::filesystem::path& path);
  // Forgets the store of `path` (a pending change is written first), so the next open reads the file.
  void close(const std::filesystem::path& path);
  // Writes every pending change; the first failure, if any.
  std::expected<void, std::string> flush_all();

 private:
  StoreCodec codec_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores_;
};

}  // namespace tarnwick_desktop::shell
