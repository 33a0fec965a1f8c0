// The JSON reader's early return: a failed Status ends the enclosing function with its error.
#pragma once

#include <expected>
#include <utility>

#define TARNWICK_JSON_TRY(expr)                               \
  do {                                                        \
    auto _st = (expr);                                        \
    if (!_st) return std::unexpected(std::move(_st.error())); \
  } while (0)
