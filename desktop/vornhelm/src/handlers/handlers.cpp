/*
 * Carries out each request the service accepts. dispatch picks the handler for the request's
 * alternative, and the handler runs its operation against the vault, the machine settings, the
 * shared packet capture or a trace. into_response then writes the result with the operation's
 * value writer and attaches the log lines gathered for the connection. Vault operations first
 * resolve the given path against the machine's vault folder and are refused for any other. Traces
 * are checked against the probe and time-out limits before they run, and their handle is handed
 * out through AfterReply.
 */
#include "desktop/vornhelm/src/handlers/handlers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "desktop/vornhelm/src/server/log_capture.hpp"
#include "desktop/vornhelm/src/server/machine_settings.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/zip_archive.hpp"
#include "vantrel/lib/src/run.hpp"

namespace vornhelm::handlers {

using namespace vornhelm::models;
namespace vault = server::vault;
namespace settings = server::machine_settings;

namespace {

constexpr std::string_view kModelsTarget = "vornhelm::models";

// The common tail: result text, then the connection's log lines.
template <class T, class WriteValue>
HandlerOutcome into_response(const VornhelmResult<T>& result, WriteValue&& write_value) {
  // A failed operation is written into json_string as well, so the caller sees it as a reply. Only
  // a failure to read the log buffer turns the whole outcome into an error.
  std::string json_string = write_operation_result<T>(result, write_value);
  auto logs = logging::read_log_buffer();
  if (!logs) return std::unexpected(std::move(logs.error()));
  return VornhelmResponse{std::move(json_string), std::move(*logs)};
}

// Opens the vault of `path` after checking that it is the machine's vault folder.
template <class T>
VornhelmResult<T> with_vault(const Services& s, const std::string& path, std::string_view open_prefix,
                             const std::function<VornhelmResult<T>(vault::Vault&)>& work) {
  // Decided before anything is touched, on the path as the kernel resolves it.
  auto folder = vault::VaultFolder::resolve(path, s.vault_dir);
  // A path outside the vault folder is not_allowed, which is kept apart from the unexpected error
  // of a vault that fails to open.
  if (!folder) return std::unexpected(VornhelmError::not_allowed(folder.error()));
  // The vault is opened per request, with the service's device uid.
  auto v = vault::Vault::open(std::move(*folder), s.device_uid);
  if (!v) return std::unexpected(VornhelmError::unexpected(std::string(open_prefix) + v.error()));
  // work runs on the opened vault, and its result, success or error, is returned as it is.
  return work(*v);
}

// Accepts 0 to 4294967295; -1 and 4294967296 both give nullopt.
std::optional<std::uint32_t> capture_seconds(std::int64_t v) {
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// 30, 30.5, 0.000000001: whole seconds, and the fraction's digits without trailing zeros.
std::string seconds_text(const vantrel::Duration& d) {
  // A whole number of seconds has no fraction: {30, 0} gives "30".
  if (d.nanos == 0) return std::to_string(d.secs);
  // Nanos are padded to nine digits so that leading zeros stay: 50000000 becomes 050000000, then
  // 05 after trimming, giving 30.05.
  std::string fraction = fmt::format("{:09}", d.nanos);
  // nanos is not zero here, so a non-zero digit always exists to cut after.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}.{}", d.secs, fraction);
}

}  // namespace

HandlerOutcome store_secret(const Services& s, StoreSecret p) {
  auto result = with_vault<std::string>(s, p.stronghold_path, "Could not initiate or load stronghold while storing secret: ",
                                        [&](vault::Vault& v) -> VornhelmResult<std::string> {
                                          auto st = v.store_secret(p.key, p.value);
                                          if (!st) return std::unexpected(VornhelmError::unexpected("Could not store secret: " + st.error()));
                                          // The reply text names no key or value, only that the
                                          // store worked.
                                          return std::string("Secret stored successfully");
                                        });
  return into_response(result, write_text);
}

HandlerOutcome get_secret(const Services& s, GetSecret p) {
  auto result = with_vault<std::optional<std::string>>(
      s, p.stronghold_path, "Could not initiate or load stronghold while getting secret: ",
      [&](vault::Vault& v) -> VornhelmResult<std::optional<std::string>> {
        auto value = v.get_secret(p.key);
        if (!value) return std::unexpected(VornhelmError::unexpected("Could not get secret: " + value.error()));
        // A missing key is an empty optional, written by write_optional_text, not an error.
        return std::move(*value);
      });
  return into_response(result, write_optional_text);
}

HandlerOutcome destroy_stronghold(const Services& s, DestroyStronghold p) {
  auto result = with_vault<std::string>(s, p.stronghold_path, "Could not initiate or load stronghold while destroying: ",
                                        [&](vault::Vault& v) -> VornhelmResult<std::string> {
                                          auto st = v.destroy();
                                          if (!st) return std::unexpected(VornhelmError::unexpected("Could not destroy stronghold: " + st.error()));
                                          return std::string("Stronghold destroyed successfully");
                                        });
  return into_response(result, write_text);
}

HandlerOutcome read_mdm_provisioning_token(const Services& s) {
  // The token is read from the machine settings folder; a missing one is an empty optional.
  return into_response(settings::read_mdm_provisioning_token(s.machine_settings_dir), write_optional_text);
}

HandlerOutcome clear_mdm_provisioning_token(const Services& s) {
  return into_response(settings::clear_mdm_provisioning_token(s.machine_settings_dir), write_text);
}

HandlerOutcome get_preferences(const Services& s) {
  return into_response(settings::read_preferences(s.machine_settings_dir), write_preferences);
}

HandlerOutcome start_packet_capture(const Services& s, StartPacketCapture p) {
  // The shared capture decides. A second start while one runs, or a start without the socket
  // privilege, still gives Nothing.
  return into_response(s.capture->start(p.interface_name), write_nothing);
}

HandlerOutcome stop_packet_capture(const Services& s, StopPacketCapture) {
  // Only clears the flag; the reader sees it within one poll and ends. The buffer is kept, but
  // queries answer with no file until a new start.
  s.capture->set_running(false);
  return into_response(VornhelmResult<Nothing>(Nothing{}), write_nothing);
}

HandlerOutcome query_packet_capture(const Services& s, QueryPacketCapture p) {
  auto run = [&]() -> VornhelmResult<std::optional<Bytes>> {
    tarnwick::log::info(kModelsTarget, fmt::format("Retrieving pcap from {} to {}", p.start_time, p.end_time));
    // Capture times are unsigned 32-bit seconds: valid until 2106, never negative.
    auto start = capture_seconds(p.start_time);
    if (!start)
      return std::unexpected(VornhelmError::operational(
          fmt::format("Unable to convert start time {}: out of range integral type conversion attempted", p.start_time)));
    auto end = capture_seconds(p.end_time);
    if (!end)
      return std::unexpected(VornhelmError::operational(
          fmt::format("Unable to convert end time {}: out of range integral type conversion attempted", p.end_time)));
    // query gives no file both when no capture runs and when no frame lies in the span; both
    // become an empty optional here. An empty buffer during a run is an error.
    auto pcap = s.capture->query(*start, *end);
    if (!pcap) return std::unexpected(std::move(pcap.error()));
    if (!*pcap) return std::optional<Bytes>{};
    tarnwick::log::debug(kModelsTarget, fmt::format("Compressing pcap bytes, starting size: {}b", (*pcap)->size()));
    // The pcap goes into the reply as a one-entry zip archive; the response size limit does not
    // apply to it on the client.
    auto archive = zip_capture(**pcap);
    if (!archive) return std::unexpected(std::move(archive.error()));
    tarnwick::log::debug(kModelsTarget, fmt::format("Compressed pcap file to {}b", archive->size()));
    return std::optional<Bytes>{std::move(*archive)};
  };
  return into_response(run(), write_optional_bytes);
}

VornhelmResult<vantrel::Vantrel> run_vantrel(const TraceLimits& limits, const vantrel::IpAddress& target_ip,
                                              vantrel::VantrelProtocol protocol, std::optional<std::uint16_t> sport,
                                              std::optional<std::uint16_t> dport, vantrel::VantrelConfig config,
                                              AfterReply& after_reply) {
  // The service serves no one else while a trace runs, and its caller's exchange is bounded: a
  // trace larger or longer than the limits is refused before it starts.
  const std::uint64_t probes = static_cast<std::uint64_t>(config.nqueries) * config.max_ttl;
  if (probes > limits.max_probes)
    return std::unexpected(VornhelmError::operational(
        fmt::format("Trace too large: {} probes asked (nqueries \u00d7 max_ttl), at most {}", probes, limits.max_probes)));
  const auto& t = config.timeout;
  // A time-out equal to the limit passes only with no fraction. With a limit of 10, 10 s passes
  // and 10.000000001 s is refused.
  if (t.secs > limits.max_timeout_seconds || (t.secs == limits.max_timeout_seconds && t.nanos > 0))
    return std::unexpected(VornhelmError::operational(
        fmt::format("Trace time-out too long: {} s asked, at most {} s", seconds_text(t), limits.max_timeout_seconds)));
  // vantrel::run returns the trace result and a handle together.
  auto [trace, handle] = vantrel::run(target_ip, protocol, sport, dport, std::move(config));
  // The handle is stored before the result is checked, so it reaches after_reply even when the
  // trace failed.
  after_reply.trace_handle = std::move(handle);
  if (!trace) return std::unexpected(VornhelmError::operational(trace.error().display()));
  return std::move(*trace);
}

HandlerOutcome take_vantrel(const Services& s, TakeVantrel p, AfterReply& after_reply) {
  return into_response(run_vantrel(s.trace_limits, p.target_ip, p.protocol, p.sport, p.dport, std::move(p.config), after_reply),
                       write_vantrel_value);
}

// Each listed alternative goes to its own handler, and any alternative not named falls to
// take_vantrel. Only that path receives after_reply.
HandlerOutcome dispatch(const Services& s, VornhelmRequest request, AfterReply& after_reply) {
  return std::visit(
      [&](auto&& p) -> HandlerOutcome {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, StoreSecret>) return store_secret(s, std::move(p));
        else if constexpr (std::is_same_v<P, GetSecret>) return get_secret(s, std::move(p));
        else if constexpr (std::is_same_v<P, DestroyStronghold>) return destroy_stronghold(s, std::move(p));
        else if constexpr (std::is_same_v<P, ReadMdmProvisioningToken>) return read_mdm_provisioning_token(s);
        else if constexpr (std::is_same_v<P, ClearMdmProvisioningToken>) return clear_mdm_provisioning_token(s);
        else if constexpr (std::is_same_v<P, GetPreferences>) return get_preferences(s);
        else if constexpr (std::is_same_v<P, StartPacketCapture>) return start_packet_capture(s, std::move(p));
        else if constexpr (std::is_same_v<P, QueryPacketCapture>) return query_packet_capture(s, std::move(p));
        else if constexpr (std::is_same_v<P, StopPacketCapture>) return stop_packet_capture(s, std::move(p));
        else return take_vantrel(s, std::move(p), after_reply);
      },
      std::move(request));
}

VornhelmResult<Bytes> zip_capture(const std::string& pcap) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The archive has one entry, packet_capture.pcap, stamped with the current Unix seconds.
  auto archive = tarnwick::zip::write_archive({{"packet_capture.pcap", pcap, static_cast<std::int64_t>(now)}});
  if (!archive) return std::unexpected(VornhelmError::unexpected("Failed to create packet capture zip file: " + archive.error()));
  // The archive's bytes are copied into Bytes for the reply writer.
  return Bytes(archive->begin(), archive->end());
}

}  // namespace vornhelm::handlers
