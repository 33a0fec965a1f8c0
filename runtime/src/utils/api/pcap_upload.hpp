// The upload of one packet capture: ask the device gateway for a presigned upload URL, PUT the
// archive there, and for an on-demand capture record its time in the desktop's secrets so the
// main loop does not ask for it again. Only a 2xx answer counts: a refused URL request or PUT is a
// failed upload, and nothing is recorded for it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick::utils::api {

// The desktop's secret store (rpc::set_secret in the agent).
class SecretWriter {
 public:
  virtual ~SecretWriter() = default;
  virtual asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) = 0;
};

inline constexpr std::string_view last_on_demand_pcap_timestamp_key = "last_on_demand_pcap_timestamp";

struct PcapUploadResponse {
  std::string url;
  bool encrypted = false;
};

// "issue" for Triage, "diagnostics" for OnDemand.
std::string_view pcap_path_segment(entity_uploader::PcapUploadType kind);
// Reads {"url": text, "encrypted": optional bool}; other members are ignored.
TarnwickResult<PcapUploadResponse> parse_pcap_upload_response(std::string_view text);
// The text with every URL query ("?" up to the closing quote) left out, for log lines.
std::string without_url_queries(std::string_view text);

asio::awaitable<TarnwickResult<PcapUploadResponse>> request_pcap_upload_url(std::optional<Uuid> issue_uid,
                                                                           const std::string& file_uid,
                                                                           entity_uploader::PcapUploadType kind);
asio::awaitable<void> save_last_on_demand_pcap_timestamp(SecretWriter& secrets, std::uint64_t capture_time);

asio::awaitable<TarnwickResult<void>> pcap_upload(SecretWriter& secrets, std::string capture, std::string file_uid,
                                                  std::uint64_t capture_time, std::optional<Uuid> issue_uid,
                                                  entity_uploader::PcapUploadType kind);

// The uploader's PcapUploader in the agent.
class BackendPcapUploader final : public entity_uploader::PcapUploader {
 public:
  explicit BackendPcapUploader(std::shared_ptr<SecretWriter> secrets) : secrets_(std::move(secrets)) {}
  asio::awaitable<TarnwickResult<void>> pcap_upload(std::string capture, std::string file_uid,
                                                    std::uint64_t capture_time, std::optional<Uuid> issue_uid,
                                                    entity_uploader::PcapUploadType kind) override;

 private:
  std::shared_ptr<SecretWriter> secrets_;
};

}  // namespace tarnwick::utils::api
