/*
 * Starts the configured opener with its one argument, waits for it within the settings' command
 * timeout, and turns any failure into text.
 */
#include "pal/src/location/location_settings.hpp"

#include <fmt/format.h>

#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"

namespace pal::location {

std::expected<void, std::string> open_location_settings(const PlatformSettings& settings) {
  auto result = windows_wrappers::run_program(settings.location_opener, {settings.location_opener_argument}, settings.command_timeout);
  if (!result) return std::unexpected(fmt::format("{} (os error {})", result.error().message(), result.error().value()));
  // An exit code missing from the result is reported as an end by signal.
  if (result->exit_code != 0)
    return std::unexpected(result->exit_code ? fmt::format("The location settings opener exited with code {}", *result->exit_code)
                                             : std::string("The location settings opener was ended by a signal"));
  return {};
}

}  // namespace pal::location
