/*
 * Maps command names to a synchronous or asynchronous entry. dispatch runs a synchronous entry
 * inline and replies at once. An asynchronous entry is spawned detached on the handle's executor,
 * and its coroutine replies when it finishes.
 */
#include "desktop/shell/src/shell/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <memory>
#include <utility>

namespace tarnwick_desktop::shell {
namespace {

// app and args are taken by value so they live in the coroutine frame after dispatch has returned.
asio::awaitable<void> run_async_command(CommandTable::AsyncCommand command, AppHandle app, nlohmann::json args,
                                        std::function<void(CommandResult)> reply) {
  CommandResult result = co_await command(std::move(app), std::move(args));
  if (reply) reply(std::move(result));
}

}  // namespace

CommandTable& CommandTable::add_sync(std::string name, SyncCommand command) {
  // Adding an existing name replaces its entry, whatever kind it was.
  commands_[std::move(name)] = Entry{std::move(command), {}};
  return *this;
}

CommandTable& CommandTable::add_async(std::string name, AsyncCommand command) {
  commands_[std::move(name)] = Entry{{}, std::move(command)};
  return *this;
}

bool CommandTable::contains(const std::string& name) const { return commands_.contains(name); }

bool CommandTable::dispatch(const AppHandle& app, Invocation& invocation) const {
  auto found = commands_.find(invocation.command);
  if (found == commands_.end()) return false;
  const Entry& entry = found->second;
  if (entry.sync) {
    CommandResult result = entry.sync(app, invocation.args);
    if (invocation.reply) invocation.reply(std::move(result));
    return true;
  }
  auto executor = app.executor();
  if (!executor) {
    if (invocation.reply) invocation.reply(std::unexpected("command " + invocation.command + " cannot run: no executor"));
    return true;
  }
  // args and reply are moved out, leaving the caller's invocation emptied.
  asio::co_spawn(executor, run_async_command(entry.async, app, std::move(invocation.args), std::move(invocation.reply)),
                 asio::detached);
  return true;
}

InvokeHandler CommandTable::handler() const {
  // A copy: commands added to this table afterwards are not seen by the returned handler.
  auto table = std::make_shared<const CommandTable>(*this);
  return [table](const AppHandle& app, Invocation& invocation) { return table->dispatch(app, invocation); };
}

}  // namespace tarnwick_desktop::shell
