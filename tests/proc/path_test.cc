/*
 * Runs tables of inputs through the placeholder replacement and the lexical path cleaning. No file
 * needs to exist, since the results follow from the text alone.
 */
#include <gtest/gtest.h>

#include "proc/lock.h"

namespace plx::proc {
namespace {

TEST(ReplacePathPart, Table) {
  struct Case {
    const char* path;
    const char* part;
    const char* replacement;
    const char* want;
  };
  // After a replacement the whole path is cleaned, the inserted text included: "/base/{R}/../c/"
  // with "d/e" becomes "/base/d/e/../c/", and ".." then removes only "e", leaving "/base/d/c". The
  // replacement also becomes an element of its own, hence "a/x/b".
  const Case cases[] = {
      {"{RUNDIR}/plx-aggregator/ipc.gob", "{RUNDIR}", "/var/run/plexamor",
       "/var/run/plexamor/plx-aggregator/ipc.gob"},
      {"{RUNDIR}/plx-aggregator/ipc.gob", "{RUNDIR}", "/var/run/plexamor/",
       "/var/run/plexamor/plx-aggregator/ipc.gob"},
      {"{RUNDIR}/plx-aggregator/ipc.gob", "{RUNDIR}", "", "/plx-aggregator/ipc.gob"},
      // Without the part, or with an empty part, the path is not normalised.
      {"/tmp//x/./ipc.gob", "{RUNDIR}", "/run", "/tmp//x/./ipc.gob"},
      {"/tmp//x/", "", "/run", "/tmp//x/"},
      // Only the first occurrence is replaced.
      {"{R}/a/{R}", "{R}", "run", "run/a/{R}"},
      {"a{R}b", "{R}", "x", "a/x/b"},
      {"/base/{R}/../c/", "{R}", "d/e", "/base/d/c"},
      {"{R}", "{R}", "", ""},
      {"{R}", "{R}", "/", "/"},
      {"{R}/..", "{R}", "..", "../.."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.part, c.replacement), c.want)
        << c.path << " " << c.part << " " << c.replacement;
  }
}

TEST(CleanPath, Table) {
  // A ".." cancels the element before it. With none left it is dropped at the root but kept in a
  // relative path: in "a/../.." the first cancels "a" and the second stays. An empty result
  // becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"/a/b/../", "/a"},
      {"../x/../y", "../y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace plx::proc
