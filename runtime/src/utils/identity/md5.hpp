#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwick::utils::os {

// MD5 (RFC 1321) of `data`. Only for deriving name-based identifiers, never for security; from
// libmd, a small library with no crypto library behind it, so the privileged service loads none.
std::array<std::uint8_t, 16> md5(std::string_view data);

}  // namespace tarnwick::utils::os
