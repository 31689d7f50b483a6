// The option language: map names, run options and card overrides parsed into RunArguments.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include <string>

#include "cardio/card_overrides.h"
#include "core/map_run_record.h"
#include "runctl/leading_items.h"
#include "runctl/run_options.h"

namespace {

// Holds one RunArguments for the length of a test: the constructor parses the text into it, the
// tests read the result through args and Map(), and the destructor releases what the parse
// allocated. A reference or pointer taken from Map() is therefore good for no longer than the
// Parsed object. A request that needs fields set before the parse, or a null text, cannot go
// through here, and calls ParseArgs directly.
struct Parsed {
  RunArguments args;
  explicit Parsed(const std::string &text, bool inProcess = false) {
    // Many checks below expect 0 for a field no option touched, so the structure has to start
    // zeroed.
    memset(&args, 0, sizeof args);
    args.bInProcess = inProcess ? 1 : 0;
    // The last argument is 0 for text where an @ command file name may appear; with 1 the same
    // form fails with error 55.
    ParseArgs(text.c_str(), &args, 0);
  }
  ~Parsed() {
    // The data held by the maps goes first, while the array that leads to it still exists; the
    // array itself is a separate allocation.
    FreeParsedMaps(&args);
    free(args.pMaps);
  }
  // There is no bounds check, so tests assert wMapCount or the error code before they index where
  // the count is in doubt.
  MAPSTORUN &Map(int i) { return args.pMaps[i]; }
};

std::string Cwd() {
  char buf[512];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// A relative name gets the working directory in front and .qmc behind, and a leading "./"
// disappears. "x.y" becomes x.y.qmc because its ending is not .qmc, while an absolute name that
// already ends so stays as it is. The echo holds the completed path, followed by that map's own
// options.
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
  // Inside single quotes a doubled quote stands for one, so it''s is read as it's. The echo puts
  // the quotes back around the name with a blank, so that it can be read again as one item.
  Parsed p("'/d/my map.qmc' '/d/it''s.qmc'");
  ASSERT_EQ(2, p.args.wMapCount);
  EXPECT_EQ("/d/my map.qmc", std::string(p.Map(0).szMapPath));
  EXPECT_EQ("'/d/my map.qmc'", std::string(p.Map(0).pszCmdEcho));
  EXPECT_EQ("/d/it's.qmc", std::string(p.Map(1).szMapPath));
}

// A quoted name that fills the reader's 261 characters still ends at its closing quote, whether its
// last character is a doubled quote or not: the options after it belong to it.
TEST(RunOptions, QuotedNameOfFullLengthKeepsItsOptions) {
  // One slash plus 129 times "a/" makes 259 characters; the two-character base then brings the
  // name to exactly 261.
  std::string dirs = "/";
  for (int i = 0; i < 129; ++i) dirs += "a/";
  // quotedBase is the text as typed, base the name after doubled quotes are merged. For "m''" the
  // text ends in three quotes, of which the first two are one character and the third closes the
  // name.
  struct Case {
    std::string quotedBase, base;
  } cases[] = {{"m''", "m'"}, {"mx", "mx"}};
  for (const Case &c : cases) {
    ASSERT_EQ(261u, dirs.size() + c.base.size());
    std::string text(1, '\'');
    text.append(dirs).append(c.quotedBase).append("' -AE");
    Parsed p(text, true);
    EXPECT_EQ(0, p.args.wParseError) << c.base;
    ASSERT_EQ(1, p.args.wMapCount) << c.base;
    std::string path = dirs;
    path.append(c.base).append(".qmc");
    EXPECT_EQ(path, std::string(p.Map(0).szMapPath));
    // A set audit summary shows that -AE was read as an option of this map, and not swallowed by
    // the name or lost.
    EXPECT_NE(0u, p.Map(0).dwAuditSummary) << c.base;
  }
}

// -F fills the low byte of the mask and -Z the third byte, with 14 on bit 0 and 18 on bit 1 of
// that byte. So -F14:18 gives 0x03, and -F!14 gives the whole byte without bit 0, 0xFE. In "-F14
// -Z18" the later option replaces the earlier one, leaving 0x020000 alone. An unlisted number such
// as 15 is refused, as is trailing text.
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

// The error number tells which option was refused. -Y needs both of its numbers, card number 0 is
// not accepted, and -IE1S9 fails with 66 because it asks for nine bytes where two remain.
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
  // The page size is converted, not stored as typed: 3 becomes 2048, and 2000 ends at 65536. The
  // page count after the colon is kept unchanged.
  Parsed paging("/m/a.qmc -P3:4");
  EXPECT_EQ(2048u, paging.Map(0).mlo.dwPageSize);
  EXPECT_EQ(4, paging.Map(0).mlo.wPageCount);
  Parsed big("/m/a.qmc -P2000:4");
  EXPECT_EQ(65536u, big.Map(0).mlo.dwPageSize);
  Parsed retry("/m/a.qmc -Y3:10");
  EXPECT_EQ(3u, retry.Map(0).nRetries);
  EXPECT_EQ(10u, retry.Map(0).nRetryInterval);
}

// A run option given before any map name is accepted without effect on the map that follows, but a
// card override there has no map to belong to and fails with 56.
TEST(RunOptions, OptionsBeforeTheFirstMapChangeNoMap) {
  Parsed p("-WD /m/a.qmc");
  ASSERT_EQ(1, p.args.wMapCount);
  EXPECT_EQ(0u, p.Map(0).bDeleteWorkFiles);
  Parsed card("-IF1 x /m/a.qmc");
  EXPECT_EQ(56, card.args.wParseError);
}

// The same two names are an error for an in-process request and two maps for any other.
TEST(RunOptions, InProcessRequestsTakeOneMap) {
  Parsed one("/m/a.qmc /m/b.qmc", true);
  EXPECT_EQ(56, one.args.wParseError);
  Parsed two("/m/a.qmc /m/b.qmc", false);
  EXPECT_EQ(2, two.args.wMapCount);
}

// The limit of 32 characters applies to the base name alone, without directory and extension. The
// reported option is shortened to its first six characters and three dots.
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
  // pEcho has entries for the E cards alone, so its indexes run apart from those of
  // pOverrideCards: override 1 (-IE2) is echo entry 0, and overrides 2 and 3 are entries 1 and 2.
  MAPSTORUN &m = p.Map(0);
  ASSERT_EQ(5, m.nOverrideCards);
  EXPECT_EQ("/data/in.txt", std::string(m.pOverrideCards[0].szCardText));
  EXPECT_EQ(1, m.pOverrideCards[0].wCardNo);
  EXPECT_TRUE(m.pOverrideCards[0].bCardFlags & LVX_CARD_INPUT);
  EXPECT_EQ(LVX_CARD_ECHO, m.pOverrideCards[1].wCardType);
  EXPECT_EQ("o u t", std::string(m.pOverrideCards[4].szCardText));
  ASSERT_EQ(3u, m.nEcho);
  // The length comes from dwLen, as the data is a counted block and not a string to be read up to
  // a terminator.
  EXPECT_EQ(std::string("a b"), std::string(m.pEcho[0].pData, m.pEcho[0].dwLen));
  EXPECT_EQ(1u, m.pEcho[0].bInline);
  EXPECT_EQ(0u, m.pEcho[1].bNoEcho);
  EXPECT_EQ(1u, m.pEcho[2].bNoEcho);
  EXPECT_EQ(1u, m.bEchoReturned);
  // -OE1 and -OE2X carry no text, yet the blank that would precede it is still written; hence the
  // double blanks after them.
  EXPECT_EQ("/m/a.qmc -IF1 /data/in.txt -IE2 'a b' -OE1  -OE2X  -OF3!+ 'o u t'", std::string(m.pszCmdEcho));
}

TEST(RunOptions, EchoSizeTakesBytesWithoutCopying) {
  // With an S size the entry points into this very text, so it needs a named string that outlives
  // the parse; a temporary would be gone before the checks.
  std::string text = "/m/a.qmc -IE1S3 xyz -IE2S0";
  Parsed p(text);
  ASSERT_EQ(0, p.args.wParseError);
  MAPSTORUN &m = p.Map(0);
  ASSERT_EQ(2u, m.nEcho);
  // Exactly three bytes are read, because the text simply continues with the next option after
  // them.
  EXPECT_EQ(std::string("xyz"), std::string(m.pEcho[0].pData, 3));
  EXPECT_EQ(1u, m.pEcho[0].bCallerOwned);
  // A size of 0 is accepted and needs no data behind it.
  EXPECT_EQ(0u, m.pEcho[1].dwLen);
}

TEST(RunOptions, CommentsAndCommandFileNames) {
  // A semicolon comment runs to the end of its line, so the name inside it does not count as a
  // map.
  Parsed p("; comment /m/x.qmc\n/m/a.qmc");
  EXPECT_EQ(1, p.args.wMapCount);
  Parsed f("@cmdfile -AE");
  EXPECT_EQ(0u, f.args.bFailed);
  // Everything after the @ is stored, options included.
  EXPECT_EQ("cmdfile -AE", std::string(f.args.szCommandFile));
  Parsed none(nullptr == nullptr ? "" : "");
  EXPECT_EQ(0, none.args.wMapCount);
  // Set up by hand because a null text cannot be passed through the std::string that Parsed takes.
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
  // The buffer must come from the heap, since AppendArg may have to move it to a larger block.
  run.pszCmdEcho = static_cast<char *>(calloc(256, 1));
  run.dwCmdEchoSize = 256;
  std::string text(300, 'o');
  ASSERT_EQ(1, AppendArg(&run, &args, text.c_str()));
  // The 300 characters do not fit in 256, so the buffer grows by their length plus another 256:
  // 300 + 256 = 556, for 812 in total.
  EXPECT_EQ(256u + 556u, run.dwCmdEchoSize);
  EXPECT_EQ(text, std::string(run.pszCmdEcho));
  // Freed through the field and not through a saved pointer, because growing may have changed the
  // address.
  free(run.pszCmdEcho);
}

// Each option lands on the map named before it: -AE affects the first map and -TI the second.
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
  // The low half holds the 2 from the option, with bit 0x10000 set beside it; the + is what sets
  // bAuditAppend.
  EXPECT_EQ(0x10002u, d.Map(0).dwAuditData);
  EXPECT_EQ(1u, d.Map(0).bAuditAppend);
  EXPECT_EQ(1, d.Map(0).mlo.bySizeValidation);
  EXPECT_EQ("/tmp", std::string(d.Map(0).szAuditPath));
  // The trailing slash is dropped from the echo as well as from the stored path.
  EXPECT_EQ("/m/a.qmc -ADR2+=/tmp", std::string(d.Map(0).pszCmdEcho));

  Parsed off("/m/a.qmc -A");
  EXPECT_EQ(0u, off.Map(0).eo.bAuditOn);
  // These forms share error 60: -AR and -AS are refused as they stand, and -AE takes nothing after
  // it.
  for (const char *bad : {"-AR", "-AS", "-AE2", "-AEx"}) {
    Parsed b(std::string("/m/a.qmc ") + bad);
    EXPECT_EQ(60, b.args.wParseError) << bad;
  }
  Parsed ms("/m/a.qmc -AMSE");
  EXPECT_EQ(0, ms.args.wParseError);

  Parsed keep("/m/a.qmc -TS=/tr");
  EXPECT_EQ("/tr", std::string(keep.Map(0).szTracePath));
  EXPECT_EQ(LVX_TRACE_SUMMARY, keep.Map(0).mlo.byTraceFlags);
  // A path alone switches no trace on, so it is discarded, whereas -TS above keeps its path.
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
  // FixDirString edits the text in place, so it needs a writable array and not a literal.
  char a[] = "/tmp/trace/";
  FixDirString(a);
  EXPECT_STREQ("/tmp/trace", a);
  // With just three characters the trailing slash stays.
  char b[] = "/a/";
  FixDirString(b);
  EXPECT_STREQ("/a/", b);
}

}  // namespace

namespace {

// Card sub-options: what each one stores in the override record, and the ones that are refused.
TEST(RunOptions, CardSubOptionsFillTheOverrideRecord) {
  // A refused input card gives 65 and a refused output card 68, whatever the sub-option. Some
  // accepted rows expect no bits at all: W and M take effect without marking the override record.
  struct Row {
    const char *option;
    int error;
    uint16_t bits;  // override bits of the record, when accepted
  } rows[] = {
      {"-IF1ES src", 0, LVX_OVR_VALIDATION},    {"-IF1EX src", 65, 0},
      {"-OF1PB out", 0, LVX_OVR_SCOPE},         {"-OF1PQ out", 68, 0},
      {"-IF1AI src", 0, LVX_OVR_IGNORE_WARNINGS}, {"-IF1AF src", 0, LVX_OVR_IGNORE_WARNINGS},
      {"-IF1AQ src", 65, 0},                    {"-IF1!U src", 0, LVX_OVR_INTEGRAL},
      {"-IF1F25 src", 0, LVX_OVR_INPUT_SETTING}, {"-OF1F2 out", 68, 0},
      {"-IF1K1+'bak' src", 0, LVX_OVR_BACKUP},  {"-IF1KU src", 0, LVX_OVR_BACKUP},
      {"-IF1K src", 0, LVX_OVR_BACKUP},         {"-IF1!K'b' src", 0, LVX_OVR_BACKUP},
      {"-IF1R3:10B src", 0, LVX_OVR_RETRY | LVX_OVR_ROLLBACK}, {"-IF1!R src", 0, LVX_OVR_RETRY},
      {"-IE1R3 x", 65, 0},                      {"-IE1B x", 65, 0},
      {"-IF1!S src", 65, 0},                    {"-IF1!E src", 65, 0},
      {"-IF1S3 src", 65, 0},                    {"-ID1X src", 65, 0},
      {"-OAMYADPT1X out", 0, LVX_OVR_ONSUCCESS}, {"-OA1X out", 68, 0},
      {"-IF1W src", 0, 0},                      {"-OF1W out", 68, 0},
      {"-IF1M'schema.xsd' src", 0, 0},          {"-IF1M'open src", 65, 0},
      {"-IF1Q src", 65, 0},                     {"-IP1 123", 65, 0},
      {"-OP1", 68, 0},                          {"-OF1 'unclosed", 68, 0},
  };
  for (const Row &r : rows) {
    Parsed p(std::string("/m/a.qmc ") + r.option);
    EXPECT_EQ(r.error, p.args.wParseError) << r.option;
    if (r.error != 0) {
      EXPECT_EQ(1u, p.args.bFailed) << r.option;
      continue;
    }
    ASSERT_EQ(1, p.Map(0).nOverrideCards) << r.option;
    EXPECT_EQ(r.bits, p.Map(0).pOverrideCards[0].wOverrideBits) << r.option;
  }

  // Five of the six cards have no file name; the next option starts at once, so index i of the
  // overrides still matches the i-th option here.
  Parsed v("/m/a.qmc -IF1ES -OF1PC -IF2AI -IF3AF -IF4F25 -IF5!U x");
  ASSERT_EQ(0, v.args.wParseError);
  const CARDINFO *o = v.Map(0).pOverrideCards;
  EXPECT_EQ(3, o[0].bValidation);
  EXPECT_EQ(4, o[1].wScope);
  // The card layer reads a non-zero word as "ignore"; AI ignores, AF fails.
  EXPECT_EQ(1u, o[2].dwIgnoreWarnings);
  EXPECT_EQ(0u, o[3].dwIgnoreWarnings);
  EXPECT_EQ(25u, o[4].dwInputSetting);
  EXPECT_EQ(1u, o[5].dwIntegral);

  Parsed k("/m/a.qmc -IF1K1+'bak' src -IF2KU src -IF3K src");
  ASSERT_EQ(0, k.args.wParseError);
  const CARDINFO *b = k.Map(0).pOverrideCards;
  // K1 switches the backup on without making it unconditional, and the + after it asks for
  // appending.
  EXPECT_EQ(1u, b[0].dwBackupOn);
  EXPECT_EQ(0u, b[0].dwBackupAlways);
  EXPECT_EQ(1u, b[0].dwBackupAppend);
  EXPECT_EQ(1u, b[0].dwBackupInMapDir);  // no directory part in "bak"
  EXPECT_STREQ("bak", b[0].szBackupPath);
  EXPECT_EQ(1u, b[1].dwBackupOn);
  EXPECT_EQ(1u, b[1].dwBackupDefaultName);
  EXPECT_EQ(0u, b[2].dwBackupOn);  // K without a path or unique names turns the backup off again
  EXPECT_EQ("/m/a.qmc -IF1K1+'bak' src -IF2KU src -IF3K src", std::string(k.Map(0).pszCmdEcho));

  Parsed r("/m/a.qmc -IF1R3:10B src -IF2!R src -OF1X0 out");
  ASSERT_EQ(0, r.args.wParseError);
  // The run block is raw bytes addressed by offset, so values are copied out with memcpy instead
  // of through a cast pointer that might be misaligned. The sizes matter: four bytes for these
  // three, two for the success mode below.
  uint32_t count, interval, rollback;
  memcpy(&count, r.Map(0).pOverrideCards[0].abRunBlock + LVX_RB_RETRY_ATTEMPTS, 4);
  memcpy(&interval, r.Map(0).pOverrideCards[0].abRunBlock + LVX_RB_RETRY_INTERVAL, 4);
  memcpy(&rollback, r.Map(0).pOverrideCards[0].abRunBlock + LVX_RB_ROLLBACK, 4);
  EXPECT_EQ(3u, count);
  EXPECT_EQ(10u, interval);
  EXPECT_EQ(1u, rollback);
  memcpy(&count, r.Map(0).pOverrideCards[1].abRunBlock + LVX_RB_RETRY_ATTEMPTS, 4);
  // The ! form still sets the retry bit, as the table above shows, but with a count of 0: an
  // override that turns retries off is different from no override.
  EXPECT_EQ(0u, count);
  uint16_t mode;
  memcpy(&mode, r.Map(0).pOverrideCards[2].abRunBlock + LVX_RB_ONSUCCESS, 2);
  EXPECT_EQ(2, mode);
  EXPECT_EQ("/m/a.qmc -IF1R3:10B src -IF2!R src -OF1X0 out", std::string(r.Map(0).pszCmdEcho));

  // A quoted adapter name keeps its quotes in the echo; an unknown one stores type 0.
  Parsed a("/m/a.qmc -IA'NO SUCH'1 cmd");
  ASSERT_EQ(0, a.args.wParseError);
  EXPECT_EQ(0, a.Map(0).pOverrideCards[0].wCardType);
  EXPECT_EQ("/m/a.qmc -IA'NO SUCH'1 cmd", std::string(a.Map(0).pszCmdEcho));
  // An adapter card without a command: the next option follows at once.
  Parsed next("/m/a.qmc -IAMYADPT1 -AE");
  ASSERT_EQ(0, next.args.wParseError);
  EXPECT_STREQ("", next.Map(0).pOverrideCards[0].szCardText);
  EXPECT_EQ(1u, next.Map(0).dwAuditSummary);
}

// Data by address only when the caller allows it (a host in this process), never from text
// that arrived otherwise.
TEST(RunOptions, DataByAddressOnlyWhenTheCallerAllowsIt) {
  static const char data[] = "held by the host";
  RunArguments args;
  memset(&args, 0, sizeof args);
  // Must be set before the parse, which is why Parsed, which clears the structure itself, is not
  // used here.
  args.sw.bByAddress = 1;
  // The address is passed as a decimal number, and S16 is the length of the text without its
  // terminator.
  std::string text = "/m/a.qmc -IP1S16 " + std::to_string(reinterpret_cast<uintptr_t>(data)) + " -OP1";
  ParseArgs(text.c_str(), &args, 0);
  ASSERT_EQ(0, args.wParseError);
  MAPSTORUN &m = args.pMaps[0];
  ASSERT_EQ(2u, m.nEcho);
  // Compares addresses, not contents: the entry has to refer to the host's own memory, not to a
  // copy.
  EXPECT_EQ(data, m.pEcho[0].pData);
  EXPECT_EQ(16u, m.pEcho[0].dwLen);
  EXPECT_EQ(1u, m.pEcho[0].bNumber);
  EXPECT_EQ(1u, m.pEcho[0].bCallerOwned);
  EXPECT_EQ(LVX_CARD_ECHO, m.pOverrideCards[0].wCardType);
  // -OP1 is accepted here, although the sub-option table gets 68 for it when bByAddress is not
  // set.
  EXPECT_EQ(0u, m.pEcho[1].bInline);
  EXPECT_EQ(1u, m.pEcho[1].bLengthPrefix);
  FreeParsedMaps(&args);
  free(args.pMaps);
}

// The first -E after a map name drops the overrides given before it; the switches are the
// request's own.
TEST(RunOptions, EditCardsAndListingAreSwitchesOfTheRequest) {
  // -EIF2 discards the -IF1 override, but the second -E discards nothing, so cards 2 and 1 of the
  // two -E options remain.
  Parsed e("/m/a.qmc -IF1 x -EIF2 y -EOF1 z");
  ASSERT_EQ(0, e.args.wParseError);
  EXPECT_EQ(1u, e.args.sw.bEditCards);
  ASSERT_EQ(2, e.Map(0).nOverrideCards);
  EXPECT_EQ(2, e.Map(0).pOverrideCards[0].wCardNo);
  Parsed l("/m/a.qmc -L -R7");
  EXPECT_EQ(1u, l.args.sw.bListCardInfo);
  EXPECT_EQ(7u, l.args.sw.nInterval);
  EXPECT_EQ(1u, l.args.sw.bHasInterval);
  // A switch before a later map name is cleared by it.
  Parsed cleared("/m/a.qmc -L /m/b.qmc");
  EXPECT_EQ(0u, cleared.args.sw.bListCardInfo);
  Parsed other("/m/a.qmc");
  EXPECT_EQ(0u, other.args.sw.bListCardInfo);
  EXPECT_EQ(0u, other.args.sw.nInterval);
  Parsed bad("/m/a.qmc -Q");
  EXPECT_EQ(1u, bad.args.sw.bAbort);
  EXPECT_EQ(0u, other.args.sw.bAbort);
}

// The schema text is written to the loaded card, not to the override record, so this test needs a
// real map file that can be read.
TEST(RunOptions, SchemaTextOfTheMSubOptionGoesIntoTheFirstCard) {
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  char dir[] = "/tmp/runopt_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string map = std::string(dir) + "/m.qmc";
  FILE *f = fopen(map.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("map m\ninput 1 file in.txt schema=old.xsd\noutput 1 file out.txt\ncopy 1 1\n", f);
  fclose(f);
  Parsed p(map + " -IF1M'new.xsd' src");
  ASSERT_EQ(0, p.args.wParseError);
  ASSERT_NE(nullptr, p.Map(0).mlo.lpCards);
  EXPECT_STREQ("new.xsd", p.Map(0).mlo.lpCards[0].szSchemaLocation);
  // M without a quoted text empties the location the map file had set.
  Parsed clear(map + " -IF1M src");
  EXPECT_STREQ("", clear.Map(0).mlo.lpCards[0].szSchemaLocation);
  unlink(map.c_str());
  rmdir(dir);
}

// Leading items: the INI file name and the profile file.
TEST(RunOptions, LeadingItems) {
  // The offset is where reading goes on, with the following blank not yet skipped. In the first
  // row "-n=" takes 3 characters and the quoted name 8, which gives 11; in the second, two blanks,
  // "-N=" and "app.ini" make 12.
  struct Row {
    const char *text;
    const char *name;  // null: the text is returned unchanged
    size_t rest;       // offset of the returned position
  } rows[] = {
      {"-n='c:x''y' rest", "c:x'y", 11}, {"  -N=app.ini m.qmc", "app.ini", 12}, {"m.qmc -N=x", nullptr, 0},
      {"-N=", "", 3},
  };
  for (const Row &r : rows) {
    // The filler tells a name that was not written from one written as empty, as "-N=" does.
    char name[64] = "untouched";
    const char *after = GetINIFile(r.text, name, sizeof name);
    if (r.name == nullptr) {
      EXPECT_EQ(r.text, after) << r.text;
      EXPECT_STREQ("untouched", name) << r.text;
    } else {
      EXPECT_STREQ(r.name, name) << r.text;
      EXPECT_EQ(r.text + r.rest, after) << r.text;
    }
  }
  EXPECT_EQ(nullptr, GetINIFile(nullptr, nullptr, 0));
  // A name too long for the buffer is cut to fit with its terminator: three characters in four
  // bytes.
  char small[4];
  GetINIFile("-N=longname", small, sizeof small);
  EXPECT_STREQ("lon", small);

  char dir[] = "/tmp/profile_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string good = std::string(dir) + "/good.prf", bad = std::string(dir) + "/bad.prf";
  FILE *f = fopen(good.c_str(), "w");
  // The output name must come back without the carriage return and newline that end its line.
  fputs("FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=-7\nOUT=/tmp/prof.out\r\n", f);
  fclose(f);
  f = fopen(bad.c_str(), "w");
  // VAL stands where FVAL is expected, and that one wrong key makes the whole file count as
  // unusable.
  fputs("FON=1\nTON=2\nVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=7\nOUT=x\n", f);
  fclose(f);
  ProfileInfo *info = nullptr;
  std::string text = "-prof=" + good + " map";
  const char *after = GetProfileFlags(text.c_str(), &info);
  // 6 is the length of "-prof=".
  EXPECT_EQ(text.c_str() + 6 + good.size(), after);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1, info->FON);
  EXPECT_EQ(3, info->FVAL);
  EXPECT_EQ(6, info->TSON);
  EXPECT_EQ(-7, info->DLM);
  EXPECT_STREQ("/tmp/prof.out", info->pszOutputFile);
  free(info);
  info = reinterpret_cast<ProfileInfo *>(&info);  // must be replaced
  text = "-prof='" + bad + "'";
  GetProfileFlags(text.c_str(), &info);
  EXPECT_EQ(nullptr, info);
  info = reinterpret_cast<ProfileInfo *>(&info);
  text = "-prof=" + std::string(dir) + "/none.prf";
  GetProfileFlags(text.c_str(), &info);
  EXPECT_EQ(nullptr, info);
  // With no file name after the = the caller's pointer is left alone, unlike the bad and the
  // absent file above, which set it to null.
  ProfileInfo *untouched = reinterpret_cast<ProfileInfo *>(&text);
  GetProfileFlags("-prof= m", &untouched);
  EXPECT_EQ(reinterpret_cast<ProfileInfo *>(&text), untouched);
  EXPECT_STREQ("m.qmc", GetProfileFlags("m.qmc", &untouched));
  unlink(good.c_str());
  unlink(bad.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// Entries are placed in card order (inputs, then outputs); those whose card the map lacks follow
// in their given order instead of being lost.
TEST(RunOptions, SortEchoDataKeepsEntriesWithoutACard) {
  MAPSTORUN run;
  memset(&run, 0, sizeof run);
  CARDINFO cards[3];
  memset(cards, 0, sizeof cards);
  run.mlo.lpCards = cards;
  run.mlo.nCards = 3;
  // The first card is input 1 and the other two are outputs 1 and 2. The card numbers inside the
  // records stay zero, so the order rests on position alone.
  run.nInputs = 1;
  struct {
    uint32_t input;
    uint16_t card;
  } given[] = {{0, 2}, {0, 9}, {1, 1}, {0, 1}, {1, 7}};
  EchoEntry entries[5];
  memset(entries, 0, sizeof entries);
  for (int i = 0; i < 5; ++i) {
    entries[i].bInline = given[i].input;
    entries[i].wCardNo = given[i].card;
    entries[i].dwLen = static_cast<uint32_t>(i);  // identifies the entry
  }
  run.pEcho = entries;
  run.nEcho = 5;
  ASSERT_EQ(1, SortEchoData(&run));
  const uint32_t order[] = {2, 3, 0, 1, 4};  // input 1, output 1, output 2, then output 9, input 7
  for (int i = 0; i < 5; ++i) EXPECT_EQ(order[i], entries[i].dwLen) << i;
}

}  // namespace

namespace {

// A map path fills its field up to 291 characters; a longer one is refused, never cut.
TEST(RunOptions, FullMapPathsUpTo291Characters) {
  // A map name holds at most 261 characters: run from a directory deep enough that a name that
  // fits the reader makes a full path of 291 and 292 characters, whatever the build tree's path.
  const std::string start = Cwd();
  char base[] = "/tmp/lvx_paths_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(base));
  std::string deep = base;
  while (deep.size() < 100) {
    deep += "/dddddddddd";
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  }
  ASSERT_EQ(0, chdir(deep.c_str()));
  // Read back from the system instead of reusing deep, because the reported path can differ from
  // it where /tmp is a link.
  const std::string cwd = Cwd();
  for (size_t total : {291u, 292u}) {
    // cwd + "/" + "a/a/.../" + "x.qmc"
    size_t fill = total - cwd.size() - 1 - 5;
    // Each step adds two characters, so an odd length is made up by one "b" in front, turning the
    // first directory into "ba". With a working directory of 109 characters, 291 leaves a fill of
    // 176, an even number, and 292 leaves 177.
    std::string name;
    while (name.size() + 2 <= fill) name += "a/";
    if (name.size() < fill) name = "b" + name;
    name += "x.qmc";
    ASSERT_EQ(total, cwd.size() + 1 + name.size());
    Parsed p(name);
    EXPECT_EQ(total == 291 ? 0 : 143, p.args.wParseError) << total;
  }
  // A name longer than the reader takes is refused whole, not cut into a second map.
  std::string quotedLong(302, 'o');
  // The first and last of the 302 characters become the quotes, which leaves a name of 300, the
  // same length as the unquoted case.
  quotedLong.front() = quotedLong.back() = '\'';
  for (const std::string &name : {std::string(300, 'o'), quotedLong}) {
    Parsed p(name);
    EXPECT_EQ(143, p.args.wParseError) << name.size();
    EXPECT_EQ(0, p.args.wMapCount);
  }
  ASSERT_EQ(0, chdir(start.c_str()));
  std::filesystem::remove_all(base);
}

}  // namespace
