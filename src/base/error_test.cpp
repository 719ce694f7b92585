/*
 * Checks how errors keep their causes, kinds and typed data while more context is put around them,
 * and how results carry a failure out of nested calls. The error tests build a chain or a joined
 * error and then query the outermost one. The result test runs Half, Quarter and CheckEven, which
 * hand on the first failure through the propagation macros.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace quorvanta::base {
namespace {

inline constexpr ErrorKind kTestSentinel{"test sentinel"};

// Is looks for kKind while As looks for the type itself, so one struct serves both lookups.
struct OverflowError {
  static constexpr ErrorKind kKind{"OverflowError"};
  int requested = 0;
  int available = 0;
};

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error cause = Error::OfKind(kTestSentinel, "disk full");
  // The cause goes in twice: first as the link that Is and Cause follow, then as the text for {}.
  Error wrapped = Error::Wrap(cause, "save config.json: {}", cause);
  Error outer = wrapped.Context("configure");
  EXPECT_EQ(outer.Message(), "configure: save config.json: disk full");
  EXPECT_TRUE(outer.Is(kTestSentinel));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "save config.json: disk full");
  EXPECT_FALSE(Error("other").Is(kTestSentinel));
}

TEST(ErrorTest, TypedErrorsCarryTheirData) {
  Error e = Error::Typed(OverflowError{401, 256}, "request exceeds the context");
  Error wrapped = e.Context("translate");
  const OverflowError* found = wrapped.As<OverflowError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->requested, 401);
  EXPECT_EQ(found->available, 256);
  EXPECT_TRUE(wrapped.Is(OverflowError::kKind));
  EXPECT_EQ(Error("plain").As<OverflowError>(), nullptr);
}

TEST(ErrorTest, JoinedErrorsReadAsLinesAndAreSearched) {
  Error joined = Error::Join({Error("close a"), Error::OfKind(kTestSentinel, "close b")});
  EXPECT_EQ(joined.Message(), "close a\nclose b");
  EXPECT_TRUE(joined.Is(kTestSentinel));
  EXPECT_EQ(fmt::format("x: {}", joined), "x: close a\nclose b");
}

Result<int> Half(int v) {
  // Comparing with zero also catches negative odd numbers, as -3 % 2 is -1.
  if (v % 2 != 0) {
    return Error::Format("{} is odd", v);
  }
  return v / 2;
}

Result<int> Quarter(int v) {
  QV_ASSIGN_OR_RETURN(int h, Half(v));
  // For 6 the first step gives 3 and this one fails, so the message names 3.
  QV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  QV_RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(ResultTest, ValuesAndErrorsPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "3 is odd");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_EQ(CheckEven(5).error().Message(), "5 is odd");
  Result<std::string> s = "text";
  EXPECT_EQ(s.value(), "text");
}

}  // namespace
}  // namespace quorvanta::base
