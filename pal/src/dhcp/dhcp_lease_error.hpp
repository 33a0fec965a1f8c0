// Why the DHCP lease of the connected interface could not be read.
#pragma once

#include <string>

namespace pal {

// Pairs a kind with free text. The constructor is private, so every value comes from one of the
// three named factories.
class DhcpLeaseError {
 public:
  // debug() indexes a name table with these values, so their order matters.
  enum class Kind { OperatingSystemError, VornhelmUnexpectedError, VornhelmOperationalError };

  static DhcpLeaseError operating_system_error(std::string text) { return {Kind::OperatingSystemError, std::move(text)}; }
  static DhcpLeaseError vornhelm_unexpected_error(std::string text) { return {Kind::VornhelmUnexpectedError, std::move(text)}; }
  static DhcpLeaseError vornhelm_operational_error(std::string text) { return {Kind::VornhelmOperationalError, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  // `OperatingSystemError("..")`
  std::string debug() const;

 private:
  DhcpLeaseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  // The detail that display() appends to the kind's message and debug() quotes.
  std::string text_;
};

}  // namespace pal
