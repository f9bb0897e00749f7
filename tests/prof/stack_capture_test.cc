#include "prof/stack_capture.h"

#include <gtest/gtest.h>

#include "prof/symbols.h"

namespace plx::prof::testing {

PLX_KEEP_FRAME int CaptureHereForTest(uintptr_t* out, int max, int skip) {
  int n = CaptureStack(out, max, skip);
  asm volatile("" ::: "memory");  // keeps this frame out of a tail call
  return n;
}

PLX_KEEP_FRAME int CallerOfCaptureForTest(uintptr_t* out, int max, int skip) {
  int n = CaptureHereForTest(out, max, skip);
  asm volatile("" ::: "memory");
  return n;
}

namespace {

TEST(StackCaptureTest, SkipCountsFromTheCaller) {
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip);
    RawSample s;
    s.stack.resize(32);
    s.stack.resize(CallerOfCaptureForTest(s.stack.data(), 32, skip));
    ASSERT_GE(s.stack.size(), 2u);
    // Frame 0 is looked up as captured, later ones one byte back; both ways land in the
    // function named for that depth.
    EXPECT_NE(FrameFunction(s, 0).find(skip == 0 ? "CaptureHereForTest" : "CallerOfCapture"),
              std::string::npos)
        << FrameFunction(s, 0);
    EXPECT_TRUE(StackHas(s, "CallerOfCaptureForTest"));
  }
}

TEST(StackCaptureTest, RespectsTheLimit) {
  uintptr_t frames[3] = {0, 0, 0};
  EXPECT_EQ(CallerOfCaptureForTest(frames, 2, 0), 2);
  EXPECT_EQ(frames[2], 0u);
  EXPECT_EQ(CallerOfCaptureForTest(frames, 0, 0), 0);
}

}  // namespace
}  // namespace plx::prof::testing
