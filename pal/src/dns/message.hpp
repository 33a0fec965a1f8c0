// Reading the answer section of a DNS response as it came off the wire, so every record is reported
// with its own type and data, whatever the type asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pal::dns {

struct AnswerRecord {
  std::uint16_t type = 0;
  std::string type_name;  // "A", "AAAA", "CNAME", ... or "TYPE<n>"
  std::string data_text;  // the record's data in text form; names end with "."
  // TXT: the character strings as carried, bytes unchanged. PTR/CNAME/NS: empty.
  std::vector<std::string> txt_strings;
};

// The records of the answer section, in order. Fails on a message that is cut short or malformed.
std::expected<std::vector<AnswerRecord>, std::string> parse_answers(std::span<const unsigned char> message);

std::string type_mnemonic(std::uint16_t type);

// The text of one TXT record: each character string decoded by itself as UTF-8 (each maximal
// ill-formed subsequence becomes one U+FFFD), then joined with nothing between them.
std::string txt_record_text(const std::vector<std::string>& strings);

// The record type codes the probes ask for.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;

}  // namespace pal::dns
