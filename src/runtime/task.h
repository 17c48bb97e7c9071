#pragma once
// Every asynchronous routine of the application is a coroutine of this type.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

// Compiler pitfall (GCC 12, Debian 12): a lambda *expression* written inside a co_await
// full-expression, such as `co_await f([p] { ... })`, has its closure destroyed twice, so
// captured values (a shared_ptr, a string) are released twice and memory is corrupted.
// Closures that capture only references (`[&]`) or nothing are harmless. Name the lambda
// first and pass the name: `auto fn = [p] { ... }; co_await f(fn);` (or std::move(fn)).
// Ordinary temporaries (structs, awaitables, shared_ptr copies) are not affected.

namespace tessmerel::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace tessmerel::runtime
