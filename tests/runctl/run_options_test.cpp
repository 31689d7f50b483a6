// The option language: map names, run options and card overrides parsed into RunArguments.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cardio/card_overrides.h"
#include "core/map_run_record.h"
#include "runctl/run_options.h"

namespace {

struct Parsed {
  RunArguments args;
  explicit Parsed(const std::string &text, bool inProcess = false) {
    memset(&args, 0, sizeof args);
    args.bInProcess = inProcess ? 1 : 0;
    ParseArgs(text.c_str(), &args, 0);
  }
  ~Parsed() {
    FreeParsedMaps(&args);
    free(args.pMaps);
  }
  MAPSTORUN &Map(int i) { return args.pMaps[i]; }
};

std::string Cwd() {
  char buf[512];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(RunOptions, MapNamesAreCompletedAndEchoed) {
  Parsed p("map1 -F14 map2 -W", false);
  ASSERT_EQ(0u, p.args.bFailed);
  ASSERT_EQ(2, p.args.wMapCount);
  EXPECT_EQ(Cwd() + "/map1.qmc", std::string(p.Map(0).szMapPath));
  EXPECT_EQ(Cwd() + "/map1.qmc -F14", std::string(p.Map(0).pszCmdEcho));
  EXPECT_EQ(Cwd() + "/map2.qmc -W", std::string(p.Map(1).pszCmdEcho));
  Parsed q("x.y ./m.qmc /abs/model.qmc");
  ASSERT_EQ(3, q.args.wMapCount);
  EXPECT_EQ(Cwd() + "/x.y.qmc", std::string(q.Map(0).szMapPath));
  EXPECT_EQ(Cwd() + "/m.qmc", std::string(q.Map(1).szMapPath));
  EXPECT_EQ("/abs/model.qmc", std::string(q.Map(2).szMapPath));
}

TEST(RunOptions, QuotedNamesKeepBlanksAndQuotes) {
  Parsed p("'/d/my map.qmc' '/d/it''s.qmc'");
  ASSERT_EQ(2, p.args.wMapCount);
  EXPECT_EQ("/d/my map.qmc", std::string(p.Map(0).szMapPath));
  EXPECT_EQ("'/d/my map.qmc'", std::string(p.Map(0).pszCmdEcho));
  EXPECT_EQ("/d/it's.qmc", std::string(p.Map(1).szMapPath));
}

TEST(RunOptions, WarningMasks) {
  struct Row {
    const char *options;
    uint32_t mask;
    int error;
  } rows[] = {
      {"-F14:18", 0x03, 0}, {"-F!14", 0xFE, 0}, {"-F", 0xFF, 0},     {"-F15", 0, 72},
      {"-F14 -Z18", 0x020000, 0}, {"-Z", 0xFF0000, 0}, {"-Z14x", 0, 74},
  };
  for (const Row &r : rows) {
    Parsed p(std::string("/m/a.qmc ") + r.options);
    EXPECT_EQ(r.error, p.args.wParseError) << r.options;
    if (r.error == 0) {
      ASSERT_EQ(1, p.args.wMapCount) << r.options;
      EXPECT_EQ(r.mask, p.Map(0).dwWarningMask) << r.options;
    } else {
      EXPECT_EQ(1u, p.args.bFailed) << r.options;
    }
  }
}

TEST(RunOptions, RunOptionErrorsAndValues) {
  struct Row {
    const char *options;
    int error;
  } rows[] = {
      {"-P1", 61},  {"-P3:4", 0},  {"-P64:0", 61}, {"-D999", 71}, {"-D1999", 0}, {"-D", 0}, {"-Y3:10", 0},
      {"-Y3", 62},  {"-Wx", 57},   {"-GRS", 0},    {"-GQ", 64},   {"-R5", 0},    {"-Rx", 59}, {"-Q", 56},
      {"-J", 0},    {"-IF1+ x", 65}, {"-I1 x", 65}, {"-IF0 x", 65}, {"-ID1X src", 65}, {"-IE400 x", 65},
      {"-IE1S9 ab", 66}, {"-OF2+ out.txt", 0}, {"-EX", 56},
  };
  for (const Row &r : rows) {
    Parsed p(std::string("/m/a.qmc ") + r.options);
    EXPECT_EQ(r.error, p.args.wParseError) << r.options;
  }
  Parsed paging("/m/a.qmc -P3:4");
  EXPECT_EQ(2048u, paging.Map(0).mlo.dwPageSize);
  EXPECT_EQ(4, paging.Map(0).mlo.wPageCount);
  Parsed big("/m/a.qmc -P2000:4");
  EXPECT_EQ(65536u, big.Map(0).mlo.dwPageSize);
  Parsed retry("/m/a.qmc -Y3:10");
  EXPECT_EQ(3u, retry.Map(0).nRetries);
  EXPECT_EQ(10u, retry.Map(0).nRetryInterval);
}

TEST(RunOptions, OptionsBeforeTheFirstMapChangeNoMap) {
  Parsed p("-WD /m/a.qmc");
  ASSERT_EQ(1, p.args.wMapCount);
  EXPECT_EQ(0u, p.Map(0).bDeleteWorkFiles);
  Parsed card("-IF1 x /m/a.qmc");
  EXPECT_EQ(56, card.args.wParseError);
}

TEST(RunOptions, InProcessRequestsTakeOneMap) {
  Parsed one("/m/a.qmc /m/b.qmc", true);
  EXPECT_EQ(56, one.args.wParseError);
  Parsed two("/m/a.qmc /m/b.qmc", false);
  EXPECT_EQ(2, two.args.wMapCount);
}

TEST(RunOptions, LongBaseNameFails77) {
  std::string base(33, 'b');
  Parsed p("d/" + base + ".qmc");
  EXPECT_EQ(77, p.args.wParseError);
  EXPECT_EQ("bbbbbb...", std::string(p.args.szBadOption));
  Parsed ok("d/" + std::string(32, 'b') + ".qmc");
  EXPECT_EQ(0, ok.args.wParseError);
}

TEST(RunOptions, CardOverridesAndEchoEntries) {
  Parsed p("/m/a.qmc -IF1 /data/in.txt -IE2 'a b' -OE1 -OE2X -OF3!+ 'o u t'");
  ASSERT_EQ(0, p.args.wParseError);
  MAPSTORUN &m = p.Map(0);
  ASSERT_EQ(5, m.nOverrideCards);
  EXPECT_EQ("/data/in.txt", std::string(m.pOverrideCards[0].szCardText));
  EXPECT_EQ(1, m.pOverrideCards[0].wCardNo);
  EXPECT_TRUE(m.pOverrideCards[0].bCardFlags & LVX_CARD_INPUT);
  EXPECT_EQ(LVX_CARD_ECHO, m.pOverrideCards[1].wCardType);
  EXPECT_EQ("o u t", std::string(m.pOverrideCards[4].szCardText));
  ASSERT_EQ(3u, m.nEcho);
  EXPECT_EQ(std::string("a b"), std::string(m.pEcho[0].pData, m.pEcho[0].dwLen));
  EXPECT_EQ(1u, m.pEcho[0].bInline);
  EXPECT_EQ(0u, m.pEcho[1].bNoEcho);
  EXPECT_EQ(1u, m.pEcho[2].bNoEcho);
  EXPECT_EQ(1u, m.bEchoReturned);
  EXPECT_EQ("/m/a.qmc -IF1 /data/in.txt -IE2 'a b' -OE1  -OE2X  -OF3!+ 'o u t'", std::string(m.pszCmdEcho));
}

TEST(RunOptions, EchoSizeTakesBytesWithoutCopying) {
  std::string text = "/m/a.qmc -IE1S3 xyz -IE2S0";
  Parsed p(text);
  ASSERT_EQ(0, p.args.wParseError);
  MAPSTORUN &m = p.Map(0);
  ASSERT_EQ(2u, m.nEcho);
  EXPECT_EQ(std::string("xyz"), std::string(m.pEcho[0].pData, 3));
  EXPECT_EQ(1u, m.pEcho[0].bCallerOwned);
  EXPECT_EQ(0u, m.pEcho[1].dwLen);
}

TEST(RunOptions, CommentsAndCommandFileNames) {
  Parsed p("; comment /m/x.qmc\n/m/a.qmc");
  EXPECT_EQ(1, p.args.wMapCount);
  Parsed f("@cmdfile -AE");
  EXPECT_EQ(0u, f.args.bFailed);
  EXPECT_EQ("cmdfile -AE", std::string(f.args.szCommandFile));
  Parsed none(nullptr == nullptr ? "" : "");
  EXPECT_EQ(0, none.args.wMapCount);
  RunArguments args;
  memset(&args, 0, sizeof args);
  ParseArgs(nullptr, &args, 0);
  EXPECT_EQ(54, args.wParseError);
  memset(&args, 0, sizeof args);
  ParseArgs("@other", &args, 1);
  EXPECT_EQ(55, args.wParseError);
}

TEST(RunOptions, EchoTextGrowsForLongOptions) {
  RunArguments args;
  memset(&args, 0, sizeof args);
  MAPSTORUN run;
  memset(&run, 0, sizeof run);
  run.pszCmdEcho = static_cast<char *>(calloc(256, 1));
  run.dwCmdEchoSize = 256;
  std::string text(300, 'o');
  ASSERT_EQ(1, AppendArg(&run, &args, text.c_str()));
  EXPECT_EQ(256u + 556u, run.dwCmdEchoSize);
  EXPECT_EQ(text, std::string(run.pszCmdEcho));
  free(run.pszCmdEcho);
}

TEST(RunOptions, AuditAndTraceOptions) {
  Parsed p("map1 -AE map2 -TI");
  ASSERT_EQ(0, p.args.wParseError);
  ASSERT_EQ(2, p.args.wMapCount);
  EXPECT_EQ(Cwd() + "/map1.qmc -AE", std::string(p.Map(0).pszCmdEcho));
  EXPECT_EQ(1u, p.Map(0).dwAuditSummary);
  EXPECT_EQ(1u, p.Map(0).eo.bAuditOn);
  EXPECT_EQ(Cwd() + "/map2.qmc -TI", std::string(p.Map(1).pszCmdEcho));
  EXPECT_EQ(LVX_TRACE_INPUT, p.Map(1).mlo.byTraceFlags);

  Parsed d("/m/a.qmc -ADR2+=/tmp/");
  ASSERT_EQ(0, d.args.wParseError);
  EXPECT_EQ(0x10002u, d.Map(0).dwAuditData);
  EXPECT_EQ(1u, d.Map(0).bAuditAppend);
  EXPECT_EQ(1, d.Map(0).mlo.bySizeValidation);
  EXPECT_EQ("/tmp", std::string(d.Map(0).szAuditPath));
  EXPECT_EQ("/m/a.qmc -ADR2+=/tmp", std::string(d.Map(0).pszCmdEcho));

  Parsed off("/m/a.qmc -A");
  EXPECT_EQ(0u, off.Map(0).eo.bAuditOn);
  for (const char *bad : {"-AR", "-AS", "-AE2", "-AEx"}) {
    Parsed b(std::string("/m/a.qmc ") + bad);
    EXPECT_EQ(60, b.args.wParseError) << bad;
  }
  Parsed ms("/m/a.qmc -AMSE");
  EXPECT_EQ(0, ms.args.wParseError);

  Parsed keep("/m/a.qmc -TS=/tr");
  EXPECT_EQ("/tr", std::string(keep.Map(0).szTracePath));
  EXPECT_EQ(LVX_TRACE_SUMMARY, keep.Map(0).mlo.byTraceFlags);
  Parsed drop("/m/a.qmc -T=/tr");
  EXPECT_EQ("", std::string(drop.Map(0).szTracePath));
  EXPECT_EQ(0, drop.Map(0).mlo.byTraceFlags);
  Parsed card("/m/a.qmc -TIC2OC3");
  EXPECT_EQ(2, card.Map(0).mlo.wTraceInCard);
  EXPECT_EQ(3, card.Map(0).mlo.wTraceOutCard);
  EXPECT_EQ("/m/a.qmc -TIC2OC3", std::string(card.Map(0).pszCmdEcho));
  Parsed range("/m/a.qmc -TI5:9");
  EXPECT_EQ(5u, range.Map(0).mlo.dwTraceFrom);
  EXPECT_EQ(9u, range.Map(0).mlo.dwTraceTo);
  Parsed badT("/m/a.qmc -TX");
  EXPECT_EQ(63, badT.args.wParseError);
}

TEST(RunOptions, FixDirString) {
  char a[] = "/tmp/trace/";
  FixDirString(a);
  EXPECT_STREQ("/tmp/trace", a);
  char b[] = "/a/";
  FixDirString(b);
  EXPECT_STREQ("/a/", b);
}

}  // namespace
