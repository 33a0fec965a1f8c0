/*
 * Turns a DhcpLeaseError into the log sentence for its kind with its text appended, or into a
 * debug form that names the kind and quotes the text.
 */
#include "pal/src/dhcp/dhcp_lease_error.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal {

std::string DhcpLeaseError::display() const {
  switch (kind_) {
    case Kind::OperatingSystemError: return "There was an error when trying to read the DHCP lease file: " + text_;
    case Kind::VornhelmUnexpectedError: return "There was a vornhelm unexpected error : " + text_;
    case Kind::VornhelmOperationalError: return "There was a vornhelm operational error : " + text_;
  }
  // Reached only when kind_ holds a value outside the three enumerators.
  return {};
}

std::string DhcpLeaseError::debug() const {
  // Indexed by the enumerator's value, so this order must follow the declaration order of Kind.
  static constexpr const char* names[] = {"OperatingSystemError", "VornhelmUnexpectedError", "VornhelmOperationalError"};
  return tarnwick::debug::tuple(names[static_cast<int>(kind_)], {tarnwick::debug::str(text_)});
}

}  // namespace pal
