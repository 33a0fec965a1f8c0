// The uploader's desktop peers over the local Head service: the UNABLE_TO_UPLOAD_RESULTS error
// state and the secret that records an uploaded on-demand capture.
#pragma once

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/utils/api/pcap_upload.hpp"

namespace tarnwick::entity_uploader {

class HeadUploadErrorDisplay final : public UploadErrorDisplay {
 public:
  asio::awaitable<void> create_unable_to_upload_results() override;
  asio::awaitable<void> clear_unable_to_upload_results() override;
};

class HeadSecretWriter final : public utils::api::SecretWriter {
 public:
  asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) override;
};

}  // namespace tarnwick::entity_uploader
