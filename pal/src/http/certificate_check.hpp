// Whether a server presents a certificate the system trusts for its name: one bounded TLS
// handshake, made before the HTTP request probe sends anything.
#pragma once

#include "pal/src/http/certificate_error.hpp"
#include "pal/src/http/socket_wait.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace pal::http {

// The port is `port` when given, else the URL's own port, else 443. Resolving, connecting and the
// handshake all end at `bounds`.
std::expected<void, CertificateVerificationError> check_ssl_certificate(std::string_view url,
                                                                        std::optional<std::uint16_t> port,
                                                                        const Bounds& bounds);

}  // namespace pal::http
