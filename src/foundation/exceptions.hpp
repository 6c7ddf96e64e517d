#pragma once

// The product's error family. Every error carries its message and, optionally, the error that
// caused it, so a caller can look through wrapping (e.g. for a payment refusal).

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace zembra {

class ZembraError : public std::runtime_error {
 public:
  explicit ZembraError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The error this one wraps, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Raised by the chat's goal-launch tool so the chat ends quietly; passes every level unchanged.
class ZembraAbortChat : public ZembraError {
 public:
  ZembraAbortChat() : ZembraError("") {}
};

// "Repeated tool call limit reached: …"
class ZembraToolCallRepeatError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};

// "LLM made 3 consecutive invalid responses"
class ZembraInvalidResponseError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};

// "<X> proxy timed out after <n>s", with the HTTP time-out as cause.
class ZembraTimeoutError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};

// "Bad final_reply repeated <n> times."
class ZembraFinalReplyError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};

// An error outside the product family that keeps the error it wraps (a relay's "Failed to call
// ... proxy", raised with the HTTP error as its cause).
class CausedError : public std::runtime_error {
 public:
  explicit CausedError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// "Insufficient balance, unable to continue.": a payment refusal that the automatic top-up could
// not cure. Not of the product family; it ends the whole model call.
class InsufficientBalanceError : public CausedError {
 public:
  using CausedError::CausedError;
};

// Wraps `cause` (usually std::current_exception()) in an error of type E with the given message.
template <typename E = ZembraError>
E wrap_error(const std::string& message, std::exception_ptr cause = std::current_exception()) {
  return E(message, std::move(cause));
}

// Visits `error` and then each cause down the chain (ZembraError causes and std::nested_exception);
// stops when `visit` returns true and returns true then.
bool any_in_chain(const std::exception_ptr& error, const std::function<bool(const std::exception&)>& visit);

// Finds the first exception of type T in the chain starting at `error`, or nullptr. The pointer
// stays valid while `error` lives.
template <typename T>
const T* find_in_chain(const std::exception_ptr& error) {
  const T* found = nullptr;
  any_in_chain(error, [&](const std::exception& e) {
    found = dynamic_cast<const T*>(&e);
    return found != nullptr;
  });
  return found;
}

// The message of the error (its what()), or "unknown error" when it is not a std::exception.
std::string error_message(const std::exception_ptr& error);

// "Type: message" for each error of the chain, joined by " <- caused by: ". For "log with traceback".
std::string describe_error_chain(const std::exception_ptr& error);

}  // namespace zembra
