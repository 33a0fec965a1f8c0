// The failure of the certificate pre-check of the HTTP request probe.
#pragma once

#include <string>

namespace pal::http {

struct CertificateVerificationError {
  std::string text;  // what failed, e.g. "URL has no host"

  // "An error occurred while verifying the server certificate: {text}"
  std::string display() const;
  // CertificateVerificationError("text")
  std::string debug() const;
};

}  // namespace pal::http
