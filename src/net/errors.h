#pragma once

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace zgw {

/// Errors as values: a coroutine's asynchronous operation with this token gives its error in a
/// tuple rather than throwing it.
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

/// The errno `value` in the category Asio gives its own errors, which `isResourceShortage` and
/// the error texts expect.
inline std::error_code errnoCode(int value) {
  return {value, asio::error::get_system_category()};
}

}  // namespace zgw
