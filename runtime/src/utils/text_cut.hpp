// Bounded echoes of text someone else sized: a script's word or data, a helper's error. A log line
// or an error text that only repeats such text keeps a prefix of it, never cut inside a UTF-8
// sequence, and says that it was cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utils {

// What ends a text that was cut.
inline constexpr std::string_view kCutMarker = " [cut]";

// How much of a word that names something (a command, a type, a level, an address) an error or a
// log line repeats.
inline constexpr std::size_t kWordBytesEchoed = 256;
// How much of a script's own data (its result message, an error it throws, an object it emits) a
// log line or an error text repeats.
inline constexpr std::size_t kDataBytesEchoed = 16u * 1024u;

// The longest prefix of `text` of at most `max_bytes` that ends on a UTF-8 boundary: it never ends
// before a continuation byte that follows it.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` whole when it is at most `max_bytes` long; else its `utf8_prefix` of `max_bytes`
// followed by `kCutMarker`.
std::string cut_text(std::string_view text, std::size_t max_bytes);

// `text` itself when it is at most `max_bytes` long; else cut so that, marker included, it is at
// most `max_bytes` long (`max_bytes` no shorter than the marker).
std::string fit_text(std::string text, std::size_t max_bytes);

}  // namespace tarnwick::utils
