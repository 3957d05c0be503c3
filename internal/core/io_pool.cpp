/*
 * Owns a fixed set of io_contexts, each kept busy by a work guard until stop, and runs each on its
 * own thread after start. stop drops the guards and stops the contexts, join waits for the
 * threads, and the destructor does both. shardOf maps an executor back to the index of its
 * context.
 */
#include "internal/core/io_pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace search {

IoPool::IoPool(std::size_t threads) {
  // Zero threads is treated as one.
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // raw_ keeps plain pointers for contexts() while contexts_ stays the owner.
    raw_.push_back(contexts_.back().get());
    // The guard keeps run() from returning while no work is queued.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

IoPool::~IoPool() {
  stop();
  join();
}

void IoPool::start() {
  for (auto* ctx : raw_) {
    threads_.emplace_back([ctx] { ctx->run(); });
  }
}

void IoPool::stop() {
  for (auto& g : guards_) g.reset();
  for (auto* ctx : raw_) ctx->stop();
}

void IoPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Cleared so that a later join, such as the destructor's after an explicit one, finds no
  // threads.
  threads_.clear();
}

std::size_t shardOf(const boost::asio::any_io_executor& ex,
                    const std::vector<boost::asio::io_context*>& contexts) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // Contexts are matched by comparing addresses of execution contexts.
    if (static_cast<boost::asio::execution_context*>(contexts[i]) == &ctx) return i;
  }
  return contexts.size();
}

}  // namespace search
