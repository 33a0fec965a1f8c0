// The organisation's own logo for the main window's header: "custom_logo.png" in the application data
// folder, else the image at the administrator's logo URL (the machine-wide preferences, read through
// the privileged service), downloaded on every call. Handed to the front end as a PNG data URL; null
// when there is none. Never fails: every failure is logged and leads on to the next source or to null.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/vornhelm/src/client/client.hpp"

namespace tarnwick_desktop::utils::custom_logo {

inline constexpr std::string_view kLogTarget = "tarnwick_desktop::utils::custom_logo";
inline constexpr std::string_view kLogoFileName = "custom_logo.png";
// The download is remote input held whole in memory: a larger body ends it.
inline constexpr std::size_t kMaxDownloadBytes = 5242880;

struct CustomLogoSettings {
  // TARNWICK_EXTRA_CA_FILE: a PEM file trusted beside the system's store, as the backend client does.
  std::optional<std::string> extra_ca_file;
  // The whole download, redirects and body included (also when the name resolver does not answer).
  std::chrono::milliseconds download_timeout{std::chrono::seconds(10)};
};

// The body of the `get_custom_logo` command: the file's image, else the URL's, as
// "data:image/png;base64,..." or none. The file test, the file read, the preference request and the
// download run on `blocking_pool`.
asio::awaitable<std::optional<std::string>> get_custom_logo(const AppHandle& app, const vornhelm::client::Client& vornhelm,
                                                            asio::any_io_executor blocking_pool,
                                                            CustomLogoSettings settings = {});

// The steps on their own (blocking), for the command and its tests.
std::optional<std::string> logo_from_file(const std::expected<std::filesystem::path, std::string>& app_data_dir);
std::optional<std::string> logo_from_url(const vornhelm::client::Client& vornhelm, const CustomLogoSettings& settings);
std::optional<std::string> download_logo(const std::string& url, const CustomLogoSettings& settings);

// At least 8 bytes, the first 8 the PNG signature.
bool is_png(std::string_view bytes);
std::string png_data_url(std::string_view bytes);

}  // namespace tarnwick_desktop::utils::custom_logo
