#pragma once
// Early return for expected-style results. `TRY(expr)` evaluates `expr` (an `Expected`); on failure the
// enclosing function returns its error, otherwise the expression yields the value (nothing for
// `Expected<void, E>`). `TRY_MAP(expr, map)` returns `map(error)` instead, for a function whose error
// type differs. Both use a statement expression (GCC and Clang).
#include <utility>

#include "utils/expected.hpp"

#define TRY(expr)                                                                  \
  ({                                                                               \
    auto&& tervia_try_result_ = (expr);                                            \
    if (!tervia_try_result_) return ::tervia::unexpected(std::move(tervia_try_result_).error()); \
    std::move(tervia_try_result_).value();                                         \
  })

#define TRY_MAP(expr, map)                                                         \
  ({                                                                               \
    auto&& tervia_try_result_ = (expr);                                            \
    if (!tervia_try_result_) return ::tervia::unexpected((map)(std::move(tervia_try_result_).error())); \
    std::move(tervia_try_result_).value();                                         \
  })
