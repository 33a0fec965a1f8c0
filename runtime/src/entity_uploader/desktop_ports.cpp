/*
 * Each method forwards to the matching utils::rpc call on the Head service: the
 * UNABLE_TO_UPLOAD_RESULTS error is created or cleared, and a secret is set, with its result
 * passed back unchanged.
 */
#include "runtime/src/entity_uploader/desktop_ports.hpp"

#include "runtime/src/utils/rpc/error_messages.hpp"
#include "runtime/src/utils/rpc/secrets.hpp"

namespace tarnwick::entity_uploader {

asio::awaitable<void> HeadUploadErrorDisplay::create_unable_to_upload_results() {
  co_await utils::rpc::create_error(::tarnwick::ErrorMessage::UNABLE_TO_UPLOAD_RESULTS);
}

asio::awaitable<void> HeadUploadErrorDisplay::clear_unable_to_upload_results() {
  co_await utils::rpc::clear_error(::tarnwick::ErrorMessage::UNABLE_TO_UPLOAD_RESULTS);
}

asio::awaitable<TarnwickResult<void>> HeadSecretWriter::set_secret(std::string key, std::string value) {
  co_return co_await utils::rpc::set_secret(std::move(key), std::move(value));
}

}  // namespace tarnwick::entity_uploader
