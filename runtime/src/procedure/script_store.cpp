/*
 * Backs the process's script cache with one map from script id to its held version and text,
 * guarded by one mutex; find, insert and size each lock it for their whole lookup.
 */
#include "runtime/src/procedure/script_store.hpp"

namespace tarnwick::procedure {

std::optional<std::string> ScriptStore::find(const std::string& script_id, const std::string& script_version) const {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(script_id);
  if (found == scripts_.end() || found->second.version != script_version) return std::nullopt;
  return found->second.text;
}

void ScriptStore::insert(const std::string& script_id, const std::string& script_version, std::string text) {
  Held older;
  {
    std::lock_guard lock(mutex_);
    // For an id not yet held, try_emplace makes an empty Held, which the exchange below fills.
    auto [held, added] = scripts_.try_emplace(script_id);
    if (!added && held->second.version == script_version) return;
    older = std::exchange(held->second, Held{script_version, std::move(text)});
  }
  // The older text (megabytes, maybe) is freed here, after the lock.
}

std::size_t ScriptStore::size() const {
  std::lock_guard lock(mutex_);
  return scripts_.size();
}

ScriptStore& process_script_store() {
  static ScriptStore store;
  return store;
}

}  // namespace tarnwick::procedure
