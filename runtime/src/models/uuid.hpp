// Fresh identifiers for what the runtime emits. The UUID type itself is the shared one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "runtime/src/utils/uuid.hpp"

namespace tarnwick::models {

using Uuid = tarnwick::Uuid;

// A random (version 4) UUID from 16 random bytes.
Uuid uuid_v4_from_bytes(std::array<std::uint8_t, 16> random);
// Version-4 UUIDs from the system's random source.
Uuid random_uuid_v4();

// Where fresh identifiers come from; tests pass a fixed sequence.
using UuidSource = std::function<Uuid()>;

}  // namespace tarnwick::models
