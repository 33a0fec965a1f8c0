// Procedure scripts fetched from the backend, kept for the life of the process by (id, version):
// each pair is fetched once, and a new version in the manifest is a new entry beside the old one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::procedure {

class ScriptStore {
 public:
  std::optional<std::string> find(const std::string& script_id, const std::string& script_version) const;
  // Adds the text unless the pair is held already; a stored text is never replaced.
  void insert(const std::string& script_id, const std::string& script_version, std::string text);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> scripts_;
};

ScriptStore& process_script_store();

}  // namespace tarnwick::procedure
