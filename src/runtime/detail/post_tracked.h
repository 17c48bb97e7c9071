#pragma once
// Posting a completion to an executor that counts outstanding work, from any thread (the main
// thread, a transfer thread, a worker).
//
// A copy of a tracked executor ends its work count when it is destroyed. Posting through the
// tracked executor itself leaves such copies in the posting thread (post's own temporaries and
// the caller's), destroyed after the handler was queued: by then a worker may have run the
// handler, the awaiting task may have ended, and the runtime that owns the context may be gone,
// so the count lands on freed memory. Here the post goes through an untracked copy and the
// tracked executor rides inside the handler, so its count ends on the thread that runs the
// handler, which the runtime joins before its context goes.
#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "runtime/task.h"

namespace tessmerel::runtime::detail {

template <class Handler>
void post_tracked(Executor tracked, Handler handler) {
  Executor target = boost::asio::prefer(tracked, boost::asio::execution::outstanding_work.untracked);
  boost::asio::post(std::move(target), [work = std::move(tracked), h = std::move(handler)]() mutable {
    std::move(h)();
  });
}

}  // namespace tessmerel::runtime::detail
