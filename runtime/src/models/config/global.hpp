// The global part of the device configuration: capture settings, feature switches, procedure
// manifest and upload restrictions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

// The three capture keys stand directly in the global object (camel case beside its snake-case keys).
struct PcapConfiguration {
  std::optional<bool> pcap_enabled;
  std::optional<std::string> pcap_mode;
  std::optional<std::uint64_t> on_demand_pcap;

  bool operator==(const PcapConfiguration&) const = default;
};

struct DeviceConfigGlobalFeatures {
  std::optional<bool> workstation_zeruz_capture_path_observations;
  std::optional<bool> workstation_zeruz_dangerous_internal_only_windows_path_observation_testing;
  std::optional<std::string> workstation_zeruz_log_level_override;
  std::optional<std::uint32_t> workstation_zeruz_periodic_log_upload_interval;  // minutes
  std::optional<bool> workstation_zeruz_iperf3;

  static json::Result<DeviceConfigGlobalFeatures> read(json::Deserializer& d);
  bool operator==(const DeviceConfigGlobalFeatures&) const = default;
};

struct ProcedureVersion {
  std::string name;
  std::string version;

  static json::Result<ProcedureVersion> read(json::Deserializer& d);
  bool operator==(const ProcedureVersion&) const = default;
};

enum class Restriction { DoNotUploadFiles, DoNotUploadIssues, DoNotUploadTestResults, RunOnlyAdminTasks };

// "DO_NOT_UPLOAD_FILES", ...
std::string_view wire_text(Restriction r);
// {"restriction_type": "DO_NOT_UPLOAD_FILES"}, or the array form ["DO_NOT_UPLOAD_FILES"].
json::Result<Restriction> read_restriction(json::Deserializer& d);

struct DeviceConfigGlobal {
  PcapConfiguration pcap_configuration;
  std::optional<DeviceConfigGlobalFeatures> features;
  std::optional<std::string> config_metadata;  // passed on unread
  std::vector<ProcedureVersion> procedure_manifest;
  std::vector<Restriction> restrictions;
  bool test_unmanaged_networks = false;

  // Object form only: the capture keys are folded in, so a positional form has no meaning.
  static json::Result<DeviceConfigGlobal> read(json::Deserializer& d);
  bool operator==(const DeviceConfigGlobal&) const = default;
};

std::string debug_text(const PcapConfiguration& v);
std::string debug_text(const DeviceConfigGlobalFeatures& v);
std::string debug_text(const ProcedureVersion& v);
std::string debug_text(Restriction v);
std::string debug_text(const DeviceConfigGlobal& v);

}  // namespace tarnwick
