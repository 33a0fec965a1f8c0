/*
 * Reads and renders the global part of the device configuration. DeviceConfigGlobal::read walks
 * the object's members itself. Its own five keys are decoded as they arrive, and every other
 * member is buffered as content. Once the object ends and the required keys are confirmed, the
 * buffered members are scanned for the three capture keys. Restrictions arrive as internally
 * tagged objects whose tag picks an index into the wire-name table, and that index becomes the
 * enum value. Features and procedure versions use the shared record helper.
 */
#include "runtime/src/models/config/global.hpp"

#include <array>
#include <memory>

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// Wire names and debug names share one order, and a Restriction's underlying value indexes both
// arrays.
constexpr std::array<std::string_view, 4> kRestrictionWire = {
    "DO_NOT_UPLOAD_FILES", "DO_NOT_UPLOAD_ISSUES", "DO_NOT_UPLOAD_TEST_RESULTS", "RUN_ONLY_ADMIN_TASKS"};
constexpr std::array<std::string_view, 4> kRestrictionNames = {
    "DoNotUploadFiles", "DoNotUploadIssues", "DoNotUploadTestResults", "RunOnlyAdminTasks"};

// The member of a restriction object whose value names the restriction.
constexpr std::string_view kRestrictionTag = "restriction_type";

// Every feature flag is optional, so an empty features object reads as all-empty.
constexpr json::FieldSpec kFeatureFields[] = {
    {"workstation_zeruz_capture_path_observations", false},
    {"workstation_zeruz_dangerous_internal_only_windows_path_observation_testing", false},
    {"workstation_zeruz_log_level_override", false},
    {"workstation_zeruz_periodic_log_upload_interval", false},
    {"workstation_zeruz_iperf3", false},
};

constexpr json::FieldSpec kProcedureVersionFields[] = {{"name"}, {"version"}};

// The global part's own keys, in declaration order (after the folded-in capture settings).
constexpr std::array<std::string_view, 5> kGlobalKeys = {"features", "config_metadata", "procedures",
                                                         "restrictions", "test_unmanaged_networks"};
// These keys are not among kGlobalKeys, so the global reader buffers them in others for read_pcap.
constexpr std::array<std::string_view, 3> kPcapKeys = {"pcapEnabled", "pcapMode", "onDemandPcap"};

// Reads the capture settings from the members that the global object did not claim, in document
// order; members that are no capture key are dropped unread.
json::Status read_pcap(const std::vector<std::pair<std::string, json::Content>>& members, PcapConfiguration& out) {
  // Tracks each capture key separately because buffered members bypass the global reader's
  // duplicate check; a second pcapMode fails here.
  std::array<bool, 3> seen{};
  for (const auto& [name, value] : members) {
    // kPcapKeys.size() is the no-match sentinel; for example, a member named "foo" keeps index 3
    // and is skipped.
    std::size_t index = kPcapKeys.size();
    for (std::size_t i = 0; i < kPcapKeys.size(); ++i)
      if (kPcapKeys[i] == name) index = i;
    if (index == kPcapKeys.size()) continue;
    if (seen[index]) return std::unexpected(json::duplicate_field(kPcapKeys[index]));
    seen[index] = true;
    // Replays the buffered value as if it were being read from the original text.
    auto d = json::content_deserializer(value);
    json::Status st;
    switch (index) {
      case 0: st = json::store(out.pcap_enabled, reading::optional_boolean(*d)); break;
      case 1: st = json::store(out.pcap_mode, reading::optional_text(*d)); break;
      // The on-demand capture value is read as a 64-bit unsigned integer.
      case 2: st = json::store(out.on_demand_pcap, reading::optional_integer<std::uint64_t>(*d)); break;
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace

// Maps the enum back to its wire spelling by the same index the reader produced.
std::string_view wire_text(Restriction r) { return kRestrictionWire[static_cast<std::size_t>(r)]; }

json::Result<DeviceConfigGlobalFeatures> DeviceConfigGlobalFeatures::read(json::Deserializer& d) {
  return reading::record<DeviceConfigGlobalFeatures>(
      d, "DeviceConfigGlobalFeatures", kFeatureFields,
      [](DeviceConfigGlobalFeatures& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.workstation_zeruz_capture_path_observations, reading::optional_boolean(v));
          case 1:
            return json::store(out.workstation_zeruz_dangerous_internal_only_windows_path_observation_testing,
                               reading::optional_boolean(v));
          case 2: return json::store(out.workstation_zeruz_log_level_override, reading::optional_text(v));
          case 3:
            // The upload interval is read as a 32-bit unsigned integer.
            return json::store(out.workstation_zeruz_periodic_log_upload_interval,
                               reading::optional_integer<std::uint32_t>(v));
          case 4: return json::store(out.workstation_zeruz_iperf3, reading::optional_boolean(v));
        }
        return {};
      });
}

json::Result<ProcedureVersion> ProcedureVersion::read(json::Deserializer& d) {
  return reading::record<ProcedureVersion>(
      d, "ProcedureVersion", kProcedureVersionFields,
      [](ProcedureVersion& out, std::size_t i, json::Deserializer& v) -> json::Status {
        // Both fields are required text: index 0 is name and any other index is version.
        return i == 0 ? json::store(out.name, reading::text(v)) : json::store(out.version, reading::text(v));
      });
}

// The tag names the restriction; whatever else the element holds is buffered (it still counts
// toward the nesting limit) and must then be empty of positional members, as a unit has none.
json::Result<Restriction> read_restriction(json::Deserializer& d) {
  // The tag value is matched against kRestrictionWire; for example,
  // {"restriction_type":"RUN_ONLY_ADMIN_TASKS"} gives tag 3, which reads back as
  // RunOnlyAdminTasks.
  auto members = reading::internally_tagged(d, "Restriction", kRestrictionTag, kRestrictionWire);
  if (!members) return std::unexpected(std::move(members.error()));
  // Any member besides the tag is an error, because a unit variant carries no data.
  auto unit_st = reading::unit_variant(members->rest, "unit variant Restriction");
  if (!unit_st) return std::unexpected(std::move(unit_st.error()));
  return static_cast<Restriction>(members->tag);
}

json::Result<DeviceConfigGlobal> DeviceConfigGlobal::read(json::Deserializer& d) {
  DeviceConfigGlobal out;
  // Returns the first error met, or leaves out complete, leaving absent optional members at their
  // defaults.
  auto visit_map = [&](json::MapAccess& map) -> json::Status {
    std::array<bool, kGlobalKeys.size()> seen{};
    // Members with no global key of their own, kept in document order until the object closes.
    std::vector<std::pair<std::string, json::Content>> others;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      // An empty key result marks the end of the object.
      if (!*key) break;
      std::size_t index = kGlobalKeys.size();
      for (std::size_t i = 0; i < kGlobalKeys.size(); ++i)
        if (kGlobalKeys[i] == **key) index = i;
      // An unknown key is buffered rather than rejected, so unrecognised members are dropped later
      // instead of failing the read.
      if (index == kGlobalKeys.size()) {
        // Held until the object ends: the capture keys are among them.
        auto st = map.next_value([&](json::Deserializer& e) -> json::Status {
          auto c = e.read_content();
          if (!c) return std::unexpected(std::move(c.error()));
          others.emplace_back(std::move(**key), std::move(*c));
          return {};
        });
        if (!st) return st;
        continue;
      }
      // Duplicate checks cover only the five own keys here; duplicate capture keys are caught by
      // read_pcap.
      if (seen[index]) return std::unexpected(json::duplicate_field(kGlobalKeys[index]));
      seen[index] = true;
      auto st = map.next_value([&](json::Deserializer& v) -> json::Status {
        switch (index) {
          // features may be absent, and then out.features stays empty.
          case 0: return json::store(out.features, reading::optional_of<DeviceConfigGlobalFeatures>(v));
          case 1: return json::store(out.config_metadata, reading::optional_text(v));
          case 2: return json::store(out.procedure_manifest, reading::list_of<ProcedureVersion>(v));
          case 3:
            // Each element goes through read_restriction, and one unknown tag fails the whole
            // list.
            return json::store(out.restrictions, json::read_list<Restriction>(v, [](json::Deserializer& e) {
                                 return read_restriction(e);
                               }));
          // Unlike most fields this one is a required plain boolean with no optional wrapper.
          case 4: return json::store(out.test_unmanaged_networks, reading::boolean(v));
        }
        return {};
      });
      if (!st) return st;
    }
    // The required keys are judged before anything of the held members is read.
    for (std::size_t i = 2; i < kGlobalKeys.size(); ++i)
      if (!seen[i]) return std::unexpected(json::missing_field(kGlobalKeys[i]));
    // Runs only after the required-key check, so an object missing procedures reports that even if
    // a buffered pcapEnabled value is malformed.
    return read_pcap(others, out.pcap_configuration);
  };
  // Does nothing; ObjectOnly means the array form is not accepted, so this never does any reading.
  auto no_seq = [](json::SeqAccess&) -> json::Status { return {}; };
  auto st = d.read_struct("struct DeviceConfigGlobal", json::Forms::ObjectOnly, visit_map, no_seq);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

std::string debug_text(const PcapConfiguration& v) {
  return debug::Struct("PcapConfiguration")
      .field("pcap_enabled", rendering::optional_boolean(v.pcap_enabled))
      .field("pcap_mode", rendering::optional_text(v.pcap_mode))
      .field("on_demand_pcap", rendering::optional_integer(v.on_demand_pcap))
      .finish();
}

std::string debug_text(const DeviceConfigGlobalFeatures& v) {
  return debug::Struct("DeviceConfigGlobalFeatures")
      .field("workstation_zeruz_capture_path_observations",
             rendering::optional_boolean(v.workstation_zeruz_capture_path_observations))
      .field("workstation_zeruz_dangerous_internal_only_windows_path_observation_testing",
             rendering::optional_boolean(v.workstation_zeruz_dangerous_internal_only_windows_path_observation_testing))
      .field("workstation_zeruz_log_level_override", rendering::optional_text(v.workstation_zeruz_log_level_override))
      .field("workstation_zeruz_periodic_log_upload_interval",
             rendering::optional_integer(v.workstation_zeruz_periodic_log_upload_interval))
      .field("workstation_zeruz_iperf3", rendering::optional_boolean(v.workstation_zeruz_iperf3))
      .finish();
}

std::string debug_text(const ProcedureVersion& v) {
  return debug::Struct("ProcedureVersion")
      .field("name", rendering::text(v.name))
      .field("version", rendering::text(v.version))
      .finish();
}

// Uses the same index as wire_text, giving the name spelling for logs.
std::string debug_text(Restriction v) { return std::string(kRestrictionNames[static_cast<std::size_t>(v)]); }

std::string debug_text(const DeviceConfigGlobal& v) {
  // Capture settings appear first, matching the order in which the type declares them.
  return debug::Struct("DeviceConfigGlobal")
      .field("pcap_configuration", debug_text(v.pcap_configuration))
      .field("features", debug::option(v.features, [](const auto& f) { return debug_text(f); }))
      .field("config_metadata", rendering::optional_text(v.config_metadata))
      .field("procedure_manifest", debug::list_of(v.procedure_manifest, [](const auto& p) { return debug_text(p); }))
      .field("restrictions", debug::list_of(v.restrictions, [](Restriction r) { return debug_text(r); }))
      .field("test_unmanaged_networks", debug::boolean(v.test_unmanaged_networks))
      .finish();
}

}  // namespace tarnwick
