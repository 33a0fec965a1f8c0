// A vault in memory for tests of the parts that take any secret access: it records every access in
// order and fails those on chosen keys with a chosen text.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/src/utils/secret_store/secret_access.hpp"

namespace tarnwick_desktop::testing_support {

struct FakeVault {
  std::map<std::string, std::string> secrets;
  std::set<std::string> failing_reads;
  std::set<std::string> failing_writes;
  std::string failure = "Vornhelm is not installed";
  std::vector<std::string> log;  // "get KEY" / "store KEY"

  secret_store::SecretAccess access() {
    return secret_store::SecretAccess{
        [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
          log.push_back("get " + std::string(key));
          if (failing_reads.contains(std::string(key))) return std::unexpected(failure);
          auto it = secrets.find(std::string(key));
          if (it == secrets.end()) return std::optional<std::string>();
          return std::optional<std::string>(it->second);
        },
        [this](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
          log.push_back("store " + std::string(key));
          if (failing_writes.contains(std::string(key))) return std::unexpected(failure);
          secrets[std::string(key)] = std::string(value);
          return {};
        },
    };
  }
};

}  // namespace tarnwick_desktop::testing_support
