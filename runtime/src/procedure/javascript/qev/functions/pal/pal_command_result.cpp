/*
 * Turns a call's outcome into the script's JSON shape and renders gRPC statuses as text. to_json
 * writes the reply bytes as an array of numbers. json_size_bound gives an upper estimate, so a
 * caller can weigh the text before writing it. Only the reply-bytes builder sets success; each
 * failure builder leaves the response empty and fills the message. status_text pairs a code
 * description with the message, which escape_status_message walks as UTF-8 using ICU, escaping
 * what a reader could not see.
 */
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command_result.hpp"

#include "runtime/src/utils/rpc/status_description.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

std::string PalCommandResult::to_json() const {
  json::Writer w;
  w.begin_object().key("success").boolean(success).key("response").begin_array();
  // Bytes are read as unsigned char, so they print as 0 to 255: bytes 0x08 0x96 0x01 give
  // [8,150,1] rather than a negative value.
  for (unsigned char b : response) w.u64(b);
  w.end_array().key("error_message").string(error_message).end_object();
  return w.take();
}

std::size_t PalCommandResult::json_size_bound() const {
  // The keys and punctuation, each byte's digits and comma, and each character of the message at
  // its longest escape (\u00XX).
  std::size_t size = 64 + 6 * error_message.size();
  // Each byte gets its digits plus one comma: 7 counts 2, 42 counts 3, 200 counts 4. So {7,42,200}
  // with an empty message bounds at 64+9=73, while the text written is 53 bytes.
  for (unsigned char b : response) size += b < 10 ? 2 : b < 100 ? 3 : 4;
  return size;
}

PalCommandResult pal_result_from_reply_bytes(std::string bytes) {
  return {true, std::move(bytes), {}};
}

PalCommandResult pal_result_from_error(const TarnwickError& error) {
  return {false, {}, error.message()};
}

PalCommandResult pal_result_from_status(const grpc::Status& status) {
  return {false, {}, status_text(status)};
}

PalCommandResult pal_result_from_decode_error(const tarnwick_rpc::DecodeError& error) {
  return {false, {}, error.message()};
}

PalCommandResult pal_result_from_message(std::string text) {
  return {false, {}, std::move(text)};
}


namespace {

// Characters a reader cannot see: controls, format characters, surrogates, private use,
// unassigned code points and every separator but the plain space.
bool printable(UChar32 c) {
  // Space is checked before the switch, because its category, U_SPACE_SEPARATOR, would otherwise
  // refuse it.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  // U8_APPEND writes at most four bytes; if c cannot be encoded, nothing is appended rather than a
  // partial sequence.
  U8_APPEND(buf, n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string escape_status_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT advances i past one code point, or past one ill-formed sequence, for which it yields
    // a negative c.
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      // A continue inside the switch continues the while loop, so these six characters skip the
      // combining and printable checks.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    const bool combining = c > 0x2FF && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    if (combining || !printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string status_text(const grpc::Status& status) {
  std::string out = "code: '";
  out += utils::rpc::status_code_description(static_cast<int>(status.error_code()));
  out += "'";
  // With an empty message only the code part remains. A message `a"b` adds `, message: "a\"b"`.
  if (!status.error_message().empty()) {
    out += ", message: \"";
    out += escape_status_message(status.error_message());
    out += "\"";
  }
  return out;
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
