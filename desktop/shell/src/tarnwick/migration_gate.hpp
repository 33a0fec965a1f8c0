// The gate the runtime launcher waits at before its first look-up of the stored device: the device
// may still sit in the legacy state file until the migration into the vault has run, and a look-up
// before that would send the launcher down the token path for a device that exists. The set-up
// hook opens it once the migration has succeeded; it never closes again.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick_desktop::launcher {

class MigrationGate {
 public:
  MigrationGate() = default;
  MigrationGate(const MigrationGate&) = delete;
  MigrationGate& operator=(const MigrationGate&) = delete;

  // Opens the gate and releases every waiter; later calls change nothing. Any thread.
  void open();
  bool is_open() const;

  // Returns once the gate is open (at once when it already is). Cancelling the awaiting operation
  // ends the wait with asio's operation_aborted error.
  asio::awaitable<void> wait();

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The program's one gate.
MigrationGate& migration_gate();

}  // namespace tarnwick_desktop::launcher
