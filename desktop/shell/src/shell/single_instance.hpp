// One running instance per user: the first start holds a lock in the user's runtime folder and
// listens on a Unix socket beside it; a later start hands its arguments and working directory to
// it over the socket and ends. Both descriptors are close-on-exec, so a restart in place releases
// the lock and the new image takes it again.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_desktop {

struct SingleInstanceSettings {
  // Holds "<app_id>.lock" and "<app_id>.sock".
  std::filesystem::path runtime_dir;
  std::string app_id;
  // How long a second start tries to reach the running one (it may be restarting).
  std::chrono::milliseconds handover_timeout{std::chrono::seconds(10)};

  // runtime_dir from XDG_RUNTIME_DIR; without it, a folder of this user's own under /tmp.
  static SingleInstanceSettings from_environment(std::string app_id);
};

// What a start hands over: its arguments (the program's path first) and its working directory.
struct StartRequest {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const StartRequest&) const = default;
};

// This process's own arguments and working directory.
StartRequest current_start();

class SingleInstance {
 public:
  using OnSecondStart = std::function<void(StartRequest)>;

  // Takes the lock: the instance that holds it. When another process holds it, hands `start` to
  // that process and returns nothing: the caller then ends with status 0. An error when neither
  // works (the folder is unusable, the running instance does not answer in time).
  static std::expected<std::optional<SingleInstance>, std::string> acquire(const SingleInstanceSettings& settings,
                                                                        const StartRequest& start);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  // Accepts hand-overs on `executor` and calls `on_second_start` for each, there. Starts that
  // arrived before this call wait in the socket's queue. Call once.
  void serve(asio::any_io_executor executor, OnSecondStart on_second_start);

 private:
  struct Parts;
  explicit SingleInstance(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tarnwick_desktop
