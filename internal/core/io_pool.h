#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace search {

// One io_context per thread. Each connection, and each backend connection
// that serves it, lives on one context, so the hot path needs no locks.
class IoPool {
 public:
  explicit IoPool(std::size_t threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  const std::vector<boost::asio::io_context*>& contexts() const { return raw_; }

  void start();  // one thread per context
  void stop();   // stops every context; handlers still queued are dropped
  void join();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::io_context*> raw_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

// Index of the context that `ex` belongs to, or `contexts.size()` when it
// belongs to none of them.
std::size_t shardOf(const boost::asio::any_io_executor& ex,
                    const std::vector<boost::asio::io_context*>& contexts);

}  // namespace search
