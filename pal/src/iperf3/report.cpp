/*
 * Rebuilds iperf3's text report from its JSON result and extracts per-stream figures.
 * read_json_result parses the JSON, collects one stream entry per summary stream on the side that
 * suits the mode, then calls render_report, which walks start, intervals and end; every row goes
 * through head and the unit helpers, and both unit helpers share scaled.
 */
#include "pal/src/iperf3/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pal::iperf3 {
namespace {

// Divides by base until the value is below it or the last unit is reached. Example: 3.35e9 bytes
// divided by 1024 three times is 3.12, printed "3.12 GBytes"; values past the last unit stay in
// it, so 5000 GBytes prints "5000 GBytes".
std::string scaled(double v, double base, const char* const units[4]) {
  int i = 0;
  while (v >= base && i < 3) {
    v /= base;
    ++i;
  }
  // The thresholds sit where rounding would add a digit: 9.996 at two decimals would print
  // "10.00", so it gets one decimal and prints "10.0".
  const char* pattern = v < 9.995 ? "{:4.2f} {}" : v < 99.95 ? "{:4.1f} {}" : "{:4.0f} {}";
  return fmt::format(fmt::runtime(pattern), v, units[i]);
}

constexpr const char* kUdpHeader = "[ ID] Interval           Transfer     Bitrate         Jitter    Lost/Total Datagrams";
constexpr const char* kTcpSendHeader = "[ ID] Interval           Transfer     Bitrate         Retr  Cwnd";
constexpr const char* kTcpReceiveHeader = "[ ID] Interval           Transfer     Bitrate";

// A missing or non-numeric field counts as 0, so a partial stream entry still renders.
double num(const nlohmann::json& j, const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0; }

// The columns every row shares are the socket id, the interval start-end in seconds, the transfer
// and the bitrate; callers append the mode's own columns.
std::string head(const nlohmann::json& s) {
  return fmt::format("[{:3}] {:6.2f}-{:<6.2f} sec  {}  {}/sec", static_cast<int>(num(s, "socket")), num(s, "start"),
                     num(s, "end"), format_bytes(num(s, "bytes")), format_bits(num(s, "bits_per_second")));
}

}  // namespace

std::string format_bytes(double bytes) {
  static const char* const units[4] = {"Bytes", "KBytes", "MBytes", "GBytes"};
  return scaled(bytes, 1024.0, units);
}

std::string format_bits(double bits) {
  static const char* const units[4] = {"bits", "Kbits", "Mbits", "Gbits"};
  return scaled(bits, 1000.0, units);
}

std::string render_report(const nlohmann::json& result, bool udp, bool reverse) {
  std::string out;
  // value() throws a json exception when a field has the wrong type; read_json_result catches it
  // as an unreadable result.
  const auto& start = result.value("start", nlohmann::json::object());
  if (start.contains("connecting_to")) {
    const auto& c = start["connecting_to"];
    out += fmt::format("Connecting to host {}, port {}\n", c.value("host", ""), c.value("port", 0));
    if (reverse) out += fmt::format("Reverse mode, remote host {} is sending\n", c.value("host", ""));
  }
  for (const auto& c : start.value("connected", nlohmann::json::array())) {
    out += fmt::format("[{:3}] local {} port {} connected to {} port {}\n", c.value("socket", 0), c.value("local_host", ""),
                       c.value("local_port", 0), c.value("remote_host", ""), c.value("remote_port", 0));
  }
  const bool sending = !reverse;
  // The interval header follows the mode: UDP adds jitter and loss columns, a TCP sender adds
  // retransmits and congestion window, and a TCP receiver adds neither.
  out += std::string(udp ? kUdpHeader : sending ? kTcpSendHeader : kTcpReceiveHeader) + "\n";
  for (const auto& interval : result.value("intervals", nlohmann::json::array())) {
    for (const auto& s : interval.value("streams", nlohmann::json::array())) {
      std::string line = head(s);
      // A UDP sender shows only its packet count per interval, while a UDP receiver shows jitter,
      // lost over total and the loss percent.
      if (udp && sending) {
        line += fmt::format("  {}", static_cast<long long>(num(s, "packets")));
      } else if (udp) {
        line += fmt::format("  {:.3f} ms  {}/{} ({:.2g}%)", num(s, "jitter_ms"), static_cast<long long>(num(s, "lost_packets")),
                            static_cast<long long>(num(s, "packets")), num(s, "lost_percent"));
      } else if (sending) {
        line += fmt::format("  {:3}   {}", static_cast<long long>(num(s, "retransmits")), format_bytes(num(s, "snd_cwnd")));
      }
      out += line + "\n";
    }
  }
  out += "- - - - - - - - - - - - - - - - - - - - - - - - -\n";
  const auto& end = result.value("end", nlohmann::json::object());
  if (udp) {
    out += std::string(kUdpHeader) + "\n";
    for (const auto& s : end.value("streams", nlohmann::json::array())) {
      if (!s.contains("udp")) continue;
      const auto& u = s["udp"];
      out += head(u) + fmt::format("  {:.3f} ms  {}/{} ({:.2g}%)  {}\n", num(u, "jitter_ms"),
                                   static_cast<long long>(num(u, "lost_packets")), static_cast<long long>(num(u, "packets")),
                                   num(u, "lost_percent"), sending ? "sender" : "receiver");
    }
  } else {
    // The TCP summary header drops the Cwnd column, and a sender line shows retransmits only when
    // the result has them.
    out += std::string(sending ? "[ ID] Interval           Transfer     Bitrate         Retr" : kTcpReceiveHeader) + "\n";
    for (const auto& s : end.value("streams", nlohmann::json::array())) {
      if (s.contains("sender")) {
        const auto& x = s["sender"];
        out += head(x) + (x.contains("retransmits") ? fmt::format("  {:3}", static_cast<long long>(num(x, "retransmits"))) : "") +
               "             sender\n";
      }
      if (s.contains("receiver")) out += head(s["receiver"]) + "                  receiver\n";
    }
  }
  out += "\niperf Done.\n";
  return out;
}

std::expected<RunOutput, std::string> read_json_result(const std::string& json, const ClientSettings& settings) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("unreadable iperf3 result: ") + e.what());
  }
  try {
    // An error member becomes the failure text as it stands; an error that is not a string throws
    // into the catch below.
    if (doc.contains("error")) return std::unexpected(doc["error"].get<std::string>());
    RunOutput out;
    // at() throws when there is no end object, so a result without a summary is unreadable rather
    // than empty.
    for (const auto& stream : doc.at("end").value("streams", nlohmann::json::array())) {
      // The figures come from the side that measured: the udp object for UDP, the receiver for a
      // reverse TCP run, the sender otherwise. Streams lacking that side are skipped.
      const char* side = settings.udp ? "udp" : (settings.reverse ? "receiver" : "sender");
      if (!stream.contains(side)) continue;
      const auto& figures = stream[side];
      out.streams.push_back({figures.value("bytes", std::uint64_t{0}), figures.value("start", 0.0), figures.value("end", 0.0)});
    }
    out.report = render_report(doc, settings.udp, settings.reverse);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("unreadable iperf3 result: ") + e.what());
  }
}

}  // namespace pal::iperf3
