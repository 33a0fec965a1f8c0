// Procedure scripts fetched from the backend, one version per script id for the life of the
// process: each (id, version) is fetched once while it is the version held, and storing a new
// version of an id drops the older one, so a backend that names new versions again and again keeps
// one script text per id, not one per version. A version named again later (after a rollback, say)
// is fetched again.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::procedure {

class ScriptStore {
 public:
  // The text when `script_version` is the version held for `script_id`.
  std::optional<std::string> find(const std::string& script_id, const std::string& script_version) const;
  // Holds the text as the id's version, in place of any other version of the id; the text already
  // held for the same pair is kept.
  void insert(const std::string& script_id, const std::string& script_version, std::string text);
  // The number of scripts held: one per id.
  std::size_t size() const;

 private:
  struct Held {
    std::string version;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Held> scripts_;
};

ScriptStore& process_script_store();

}  // namespace tarnwick::procedure
