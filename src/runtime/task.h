#pragma once
// Every asynchronous routine of the application is a coroutine of this type.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace tessmerel::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace tessmerel::runtime
