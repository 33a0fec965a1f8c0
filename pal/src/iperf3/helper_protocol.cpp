/*
 * Defines the text the program and the iperf3 helper exchange over the helper's pipes. The request
 * travels as one compact JSON object, with optional settings present only when set; decode_request
 * turns any parse or type error into one message. The outcome comes back as lines: a status word,
 * then either the error text to the end, or a stream count, one "bytes start end" line per stream,
 * and the report as the remaining bytes. decode_outcome checks these parts in that order.
 */
#include "pal/src/iperf3/helper_protocol.hpp"

#include "pal/src/iperf3/output_capture.hpp"
#include "runtime/src/utils/text_cut.hpp"
#include "runtime/src/utils/text_encoding.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <system_error>

namespace pal::iperf3 {
namespace {

// encode_outcome writes a kind's word and decode_outcome maps it back, so each word must stay
// distinct from the others and from "ok".
constexpr std::array<std::pair<RunFailure, std::string_view>, 3> kFailureNames{{
    {RunFailure::Test, "test"},
    {RunFailure::CaptureStart, "capture-start"},
    {RunFailure::CaptureRead, "capture-read"},
}};

// The text up to the next line feed, taken off the front of `rest`; none without one.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// One number filling `field` exactly.
template <class T>
bool read_number(std::string_view field, T& value) {
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, value);
  // Partial reads fail: in "12x" parsing stops at x, so ptr falls short of end.
  return ec == std::errc() && ptr == end && !field.empty();
}

template <class T>
void write_number(std::string& out, T value) {
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? ptr : buffer);
}

std::optional<StreamResult> read_stream(std::string_view line) {
  StreamResult s;
  const auto a = line.find(' ');
  // Two single spaces split three numbers: "1048576 0 10.5" gives bytes 1048576, start 0, end
  // 10.5; a double space leaves an empty field, which read_number rejects.
  const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (!read_number(line.substr(0, a), s.bytes) || !read_number(line.substr(a + 1, b - a - 1), s.start) ||
      !read_number(line.substr(b + 1), s.end))
    return std::nullopt;
  return s;
}

}  // namespace

std::string encode_request(const HelperRequest& request) {
  const auto& s = request.settings;
  nlohmann::json j{{"host", s.host},
                   {"port", s.port},
                   {"udp", s.udp},
                   {"reverse", s.reverse},
                   {"connect_timeout_ms", request.connect_timeout_ms},
                   {"capture", request.capture_path}};
  // Unset options are left out, so decode_request restores them as none.
  if (s.duration) j["duration"] = *s.duration;
  if (s.parallel_streams) j["parallel_streams"] = *s.parallel_streams;
  if (s.bandwidth_bps) j["bandwidth_bps"] = *s.bandwidth_bps;
  if (s.window_bytes) j["window_bytes"] = *s.window_bytes;
  // A target the caller sent may hold any bytes; they travel as they are.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<HelperRequest, std::string> decode_request(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    HelperRequest r;
    // at() throws on a missing key and get throws on a wrong JSON type; the catch below turns
    // either into one message.
    r.settings.host = j.at("host").get<std::string>();
    r.settings.port = j.at("port").get<std::uint16_t>();
    r.settings.udp = j.at("udp").get<bool>();
    r.settings.reverse = j.at("reverse").get<bool>();
    if (j.contains("duration")) r.settings.duration = j["duration"].get<std::uint32_t>();
    if (j.contains("parallel_streams")) r.settings.parallel_streams = j["parallel_streams"].get<std::uint32_t>();
    if (j.contains("bandwidth_bps")) r.settings.bandwidth_bps = j["bandwidth_bps"].get<std::uint64_t>();
    if (j.contains("window_bytes")) r.settings.window_bytes = j["window_bytes"].get<std::int32_t>();
    r.connect_timeout_ms = j.at("connect_timeout_ms").get<int>();
    r.capture_path = j.at("capture").get<std::string>();
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("unreadable settings: ") + e.what());
  }
}

std::string encode_outcome(const RunOutcome& outcome) {
  std::string out;
  // An error is its kind's word, a line feed and the text to the end, so the text may itself hold
  // line feeds.
  if (!outcome) {
    for (const auto& [failure, name] : kFailureNames)
      if (failure == outcome.error().failure) out.append(name);
    out += '\n';
    out += outcome.error().text;
    return out;
  }
  out += "ok\n";
  // The count tells the reader where the stream lines end and the report begins.
  write_number(out, outcome->streams.size());
  out += '\n';
  for (const auto& s : outcome->streams) {
    write_number(out, s.bytes);
    out += ' ';
    write_number(out, s.start);
    out += ' ';
    write_number(out, s.end);
    out += '\n';
  }
  out += outcome->report;
  return out;
}

std::expected<RunOutcome, std::string> decode_outcome(std::string text) {
  std::string_view rest = text;
  // What follows the lines read so far, as the text's own bytes: a report is not copied.
  auto remainder = [&] { return std::move(text.erase(0, text.size() - rest.size())); };
  const auto status = take_line(rest);
  if (!status) return std::unexpected(std::string("no outcome"));
  // Only the part of an error text that is repeated is copied, whatever its length.
  for (const auto& [failure, name] : kFailureNames)
    if (*status == name) return RunOutcome(std::unexpect, RunError{failure, tarnwick::utils::cut_text(rest, kHelperErrorLimit)});
  if (*status != "ok") return std::unexpected(std::string("an unknown outcome"));
  std::size_t count = 0;
  const auto count_line = take_line(rest);
  // The count is capped before reserve, so a bad count line cannot ask for a huge allocation.
  if (!count_line || !read_number(*count_line, count) || count > kMaxStreams)
    return std::unexpected(std::string("an unreadable stream count"));
  RunOutput output;
  output.streams.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto line = take_line(rest);
    const auto stream = line ? read_stream(*line) : std::nullopt;
    if (!stream) return std::unexpected(std::string("an unreadable stream"));
    output.streams.push_back(*stream);
  }
  // The report ends up in a string field of the reply, which must be UTF-8 to be read at all.
  if (!tarnwick::text_encoding::is_valid_utf8(rest))
    return RunOutcome(std::unexpect, RunError{RunFailure::CaptureRead, std::string(kReportNotUtf8)});
  output.report = remainder();
  return RunOutcome(std::move(output));
}

}  // namespace pal::iperf3
