// Small records read from backend replies and procedure manifests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick::models {

struct PreSignedUrl {
  std::string uid;
  std::string url;
  bool operator==(const PreSignedUrl&) const = default;
};

struct PcapUploadResponse {
  std::string url;
  std::optional<bool> encrypted;
  bool operator==(const PcapUploadResponse&) const = default;
};

// The manifest entry of the global configuration.
using ProcedureVersion = tarnwick::ProcedureVersion;

// A manifest entry as the development-mode manifest spells it.
struct DevProcedureVersion {
  std::string procedure;
  std::string version;
  bool operator==(const DevProcedureVersion&) const = default;
};

json::Result<PreSignedUrl> read_pre_signed_url(json::Deserializer& d);
json::Result<PcapUploadResponse> read_pcap_upload_response(json::Deserializer& d);
json::Result<ProcedureVersion> read_procedure_version(json::Deserializer& d);
json::Result<DevProcedureVersion> read_dev_procedure_version(json::Deserializer& d);
json::Result<std::vector<ProcedureVersion>> read_procedure_versions(json::Deserializer& d);
json::Result<std::vector<DevProcedureVersion>> read_dev_procedure_versions(json::Deserializer& d);

}  // namespace tarnwick::models
