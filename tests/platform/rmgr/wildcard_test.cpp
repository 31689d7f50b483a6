/*
 * Checks by fixed examples how rmgr matches names against wildcard patterns, extracts the text the
 * wildcards cover, and recognises temporary names.
 */
#include <gtest/gtest.h>

#include "platform/rmgr/wildcard.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(RmgrWildcard, MatchTable) {
  const MatchCase cases[] = {
      {"*.txt", "a.txt.txt", true}, {"*?", "a", true},         {"*?", "", false},
      {"in_?.dat", "in_1.dat", true}, {"in_?.dat", "in_12.dat", false}, {"*", "", true},
      {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false},   {"ABC", "abc", false},
      {"x*", "x", true},             {"*y", "xyzy", true},         {"", "", true},
  };
  // EXPECT lets the remaining rows run after a mismatch; the streamed pair tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(rmgr::matchPattern(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(RmgrWildcard, WildTextCoversFirstToLastWildcard) {
  EXPECT_EQ(rmgr::wildText("in_*.dat", "in_0042.dat").value(), "0042");
  // The literal y between the wildcards is part of the result: AB for *, then y, then 1 for ?.
  EXPECT_EQ(rmgr::wildText("x*y?z.dat", "xABy1z.dat").value(), "ABy1");
  // A * that covers nothing yields an empty string, distinct from the no-value result for a
  // pattern without wildcards or a name that doesn't match.
  EXPECT_EQ(rmgr::wildText("in_*.dat", "in_.dat").value(), "");
  EXPECT_FALSE(rmgr::wildText("in.dat", "in.dat").has_value());
  EXPECT_FALSE(rmgr::wildText("in_*.dat", "out_1.dat").has_value());
}

TEST(RmgrWildcard, TemporaryNames) {
  EXPECT_TRUE(rmgr::isTemporaryName("x.tmp"));
  EXPECT_TRUE(rmgr::isTemporaryName("x.TMP"));
  // The suffix counts only at the very end of the name.
  EXPECT_FALSE(rmgr::isTemporaryName("x.tmp.dat"));
  EXPECT_FALSE(rmgr::isTemporaryName("tmp"));
}

}  // namespace
