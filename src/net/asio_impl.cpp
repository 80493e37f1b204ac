// The one translation unit that holds Asio's and Asio SSL's compiled code.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
