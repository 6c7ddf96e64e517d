/*
 * Checks how nested exceptions are searched and put into words. One helper builds a three-level
 * chain, and the tests look in it for types at different depths, compare the full description with
 * the outermost message, and confirm that the error family shares its base classes.
 */
#include "foundation/exceptions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zembra;

struct PaymentRefused : std::runtime_error {
  PaymentRefused() : std::runtime_error("402") {}
};

// Each throw happens inside a handler, so the exception being handled can become the cause of the
// new one. From outside in, the chain reads "model call failed", the timeout, then "402". The
// innermost throw is unconditional, so the final return is never reached.
std::exception_ptr wrapped_twice() {
  try {
    try {
      try {
        throw PaymentRefused();
      } catch (...) {
        throw wrap_error<ZembraTimeoutError>("Generic proxy timed out after 30s");
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("model call failed"));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Exceptions, CauseChainIsSearchable) {
  const auto error = wrapped_twice();
  ASSERT_NE(find_in_chain<PaymentRefused>(error), nullptr);
  const auto* timeout = find_in_chain<ZembraTimeoutError>(error);
  ASSERT_NE(timeout, nullptr);
  EXPECT_STREQ(timeout->what(), "Generic proxy timed out after 30s");
  EXPECT_NE(find_in_chain<ZembraError>(error), nullptr);  // found through its base class
  EXPECT_EQ(find_in_chain<ZembraAbortChat>(error), nullptr);
  const std::string text = describe_error_chain(error);
  EXPECT_NE(text.find("model call failed"), std::string::npos);
  EXPECT_NE(text.find("zembra::ZembraTimeoutError: Generic proxy timed out after 30s"), std::string::npos);
  EXPECT_NE(text.find("402"), std::string::npos);
}

TEST(Exceptions, FamilyMembersAreZembraErrors) {
  EXPECT_THROW(throw ZembraAbortChat(), ZembraError);
  EXPECT_THROW(throw ZembraToolCallRepeatError("Repeated tool call limit reached: x"), ZembraError);
  EXPECT_THROW(throw ZembraFinalReplyError("Bad final_reply repeated 3 times."), std::runtime_error);
  EXPECT_EQ(describe_error_chain(nullptr), "");
}

TEST(Exceptions, ErrorMessageIsTheOuterTextOnly) {
  EXPECT_EQ(error_message(wrapped_twice()), "model call failed");
  EXPECT_EQ(error_message(std::make_exception_ptr(ZembraError("bad"))), "bad");
  // An int carries no what() text, hence the fixed wording.
  EXPECT_EQ(error_message(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
