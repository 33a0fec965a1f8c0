#include "runtime/src/procedure/script_store.hpp"

namespace tarnwick::procedure {

std::optional<std::string> ScriptStore::find(const std::string& script_id, const std::string& script_version) const {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find({script_id, script_version});
  if (found == scripts_.end()) return std::nullopt;
  return found->second;
}

void ScriptStore::insert(const std::string& script_id, const std::string& script_version, std::string text) {
  std::lock_guard lock(mutex_);
  scripts_.try_emplace({script_id, script_version}, std::move(text));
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
