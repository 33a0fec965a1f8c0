// The target of the layered HTTP probe's log events, shared by its settings and its transfer.
#pragma once

#include <string_view>

namespace pal::curl {

inline constexpr std::string_view log_target = "pal::curl::layered_impl";

}  // namespace pal::curl
