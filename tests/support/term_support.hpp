// Helpers for tests of the terminal layer: drive a coroutine to its end on a private loop.
#pragma once

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/waits.hpp"

namespace term_support {

// Runs the awaitable returned by `make()` on `io` until it finishes; rethrows its error.
template <class F>
void run_co(asio::io_context& io, F&& make) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
  if (error) std::rethrow_exception(error);
}

// Runs handlers until `done()` holds or `limit` passes; returns whether it holds.
template <class Pred>
bool run_until(asio::io_context& io, Pred&& done, std::chrono::milliseconds limit = zembra::testkit::kConditionLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return true;
}

}  // namespace term_support
