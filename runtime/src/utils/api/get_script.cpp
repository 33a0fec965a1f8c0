/*
 * Downloads one procedure script and decodes its gzip body. get_script sends a signed GET with the
 * name and version as query pairs through send_with_retry. On 200, gunzip decodes the raw bytes
 * under the max_body_bytes cap and the result must be UTF-8. Any other status becomes a
 * script-fetching error that carries the reply text.
 */
#include "runtime/src/utils/api/get_script.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {
namespace {
constexpr std::string_view kGetScriptTarget = "tarnwick::utils::api::get_script";

}  // namespace

std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("cannot start the decoder"));
  std::string out;
  // Only a first guess at the size; append_within grows the string as output arrives.
  out.reserve(std::min(bytes.size(), limit));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  char buf[16384];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each round decodes at most 16 KiB into buf. Rounds stop at the gzip trailer, so bytes after
    // the first stream are ignored, and input that ends early, empty input included, fails.
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string reason = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "invalid gzip data");
      // Every exit frees the decoder's state, failures included.
      inflateEnd(&zs);
      return std::unexpected(reason);
    }
    // With a limit of 20000, the second full round would bring the total to 32768 bytes. The whole
    // call then fails instead of returning a cut-off script.
    if (!append_within(out, std::string_view(buf, sizeof buf - zs.avail_out), limit)) {
      inflateEnd(&zs);
      return std::unexpected(fmt::format("the script exceeds {} bytes", limit));
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

asio::awaitable<TarnwickResult<std::string>> get_script(std::string name, std::string version) {
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(state.error());
  const std::string path = "/device/" + state->device_uid.to_string() + "/procedures/";
  HttpRequest request{.method = "GET", .url = state->sensor_gateway_url + path, .headers = {},
                      .query = {{"name", name}, {"version", version}}, .body = {}};
  request.set_header("Content-Type", "application/octet-stream");
  auto signed_request = sign_request(*state, std::move(request), "GET", path, std::nullopt);
  if (!signed_request) co_return std::unexpected(signed_request.error());
  auto response = co_await send_with_retry(*state->api_client, std::move(*signed_request));
  if (!response) co_return std::unexpected(response.error());

  if (response->status == 200) {
    // Uses the raw bytes, not text(), because charset decoding would replace gzip bytes with
    // U+FFFD.
    auto body = response->bytes();
    if (!body) co_return std::unexpected(TarnwickError::unhandled_api_error(body.error().to_foreign()));
    auto text = gunzip(*body, max_body_bytes);
    if (!text)
      co_return std::unexpected(TarnwickError::script_fetching_error(name, version, "invalid gzip body: " + text.error()));
    if (!text_encoding::is_valid_utf8(*text))
      co_return std::unexpected(TarnwickError::script_fetching_error(name, version, "script text is not UTF-8"));
    log::trace(kGetScriptTarget, fmt::format("Received script for {}", name));
    co_return std::move(*text);
  }
  auto text = response->text();
  if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
  log::error(kGetScriptTarget, fmt::format("Unable to fetch script {}\n{}", name, *text));
  co_return std::unexpected(TarnwickError::script_fetching_error(name, version, *text));
}

}  // namespace tarnwick::utils::api
