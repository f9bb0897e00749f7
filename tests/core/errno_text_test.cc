/*
 * Checks that an errno value becomes the C library's message text, and that an error built from
 * one puts the failed call and a colon before that text.
 */
#include "core/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace plx::core {
namespace {

TEST(ErrnoTextTest, GivesTheLibraryText) {
  struct Case {
    int err;
    const char* text;
  };
  // Zero and a number without an errno name still give text; both wordings are glibc's.
  const Case cases[] = {
      {ENOENT, "No such file or directory"},  {EACCES, "Permission denied"},
      {EADDRINUSE, "Address already in use"}, {0, "Success"},
      {99999, "Unknown error 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
}

TEST(ErrnoTextTest, ErrorNamesTheCall) {
  EXPECT_EQ(ErrnoError("open state.tmp", EACCES).message(), "open state.tmp: Permission denied");
  EXPECT_EQ(ErrnoError("bind", EADDRINUSE).message(), "bind: Address already in use");
  EXPECT_FALSE(ErrnoError("read", EIO).ok());
}

}  // namespace
}  // namespace plx::core
