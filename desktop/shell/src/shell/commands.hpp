// The table of commands the front end may invoke, by exact name. A synchronous command runs on the
// thread that delivered the invocation; an asynchronous one runs as a task on the program's
// executor. The table is the application's invoke handler; a name it does not hold is left to the
// shell, which rejects it as unknown.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"

namespace tarnwick_desktop::shell {

using CommandResult = InvocationResult;

class CommandTable {
 public:
  using SyncCommand = std::function<CommandResult(const AppHandle& app, const nlohmann::json& args)>;
  using AsyncCommand = std::function<asio::awaitable<CommandResult>(AppHandle app, nlohmann::json args)>;

  CommandTable& add_sync(std::string name, SyncCommand command);
  CommandTable& add_async(std::string name, AsyncCommand command);
  bool contains(const std::string& name) const;

  // Runs the command the invocation names; false when the table has none of that name. An
  // asynchronous command without an executor to run on is rejected.
  bool dispatch(const AppHandle& app, Invocation& invocation) const;
  // The table as the application's invoke handler (shares the table's commands).
  InvokeHandler handler() const;

 private:
  struct Entry {
    SyncCommand sync;
    AsyncCommand async;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace tarnwick_desktop::shell
