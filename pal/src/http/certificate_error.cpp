/*
 * Formats a certificate-check failure two ways: a user-facing sentence ending in its text, and a
 * debug form that quotes the text via tarnwick::debug::str.
 */
#include "pal/src/http/certificate_error.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal::http {

std::string CertificateVerificationError::display() const {
  return "An error occurred while verifying the server certificate: " + text;
}

std::string CertificateVerificationError::debug() const {
  return "CertificateVerificationError(" + tarnwick::debug::str(text) + ")";
}

}  // namespace pal::http
