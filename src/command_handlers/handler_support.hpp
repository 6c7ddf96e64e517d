#pragma once

// Shared by the slash-command handlers that take the input away while they work.

#include <exception>

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

// Runs `body` and returns its failure (a std::exception) for the handler to report, or null.
// Anything else — the task's cancellation — calls `give_input_back` and goes on unchanged, so
// the prompt is never left disabled.
inline asio::awaitable<std::exception_ptr> capture_failure(asio::awaitable<void> body, void (*give_input_back)()) {
  try {
    co_await std::move(body);
  } catch (const std::exception&) {
    co_return std::current_exception();
  } catch (...) {
    give_input_back();
    throw;
  }
  co_return nullptr;
}

}  // namespace zembra::command_handlers
