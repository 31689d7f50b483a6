// gslc compiles one description into every version; read back field by field, and at the literal byte
// offsets of each version's layout (so a wrong layout table in the shared header cannot hide).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gslc/gsl_format.h"
#include "tests/support/gsl/gsl_support.h"

namespace {

namespace fs = std::filesystem;
using lvx::test::CompileGsl;

// Each test gets its own temporary directory from SetUp and TearDown deletes it with everything
// inside, so tests can reuse fixed file names such as out.gsl without meeting each other's output.
class GslcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/gslc-XXXXXX");
    // mkdtemp overwrites the XXXXXX suffix in place, so it needs a writable buffer that ends in a
    // zero byte; dir_ then takes the finished name from that same buffer.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Compiles desc to out.gsl in the test's directory and returns the file's bytes. The check is an
  // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; a
  // failed compile is reported with the compiler's error text and the test carries on. Calls in
  // one test share the same output path.
  std::vector<uint8_t> Compile(const std::string& desc, const std::vector<std::string>& args = {}) {
    std::string out = dir_ + "/out.gsl", err;
    EXPECT_TRUE(CompileGsl(desc, out, args, &err)) << err;
    std::ifstream f(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_;
};

// The `version 24` line is overridden in each test that uses this text, since they pass --version.
// A doubled quote inside quoted text stands for one quote, so the adapter card's name reads back
// as -QN "orders". The second watch sets almost nothing, which shows what a watch holds when its
// statements are left out.
const char kFull[] = R"(# every field the description language has
version 24
system "Order System"
watch OrderIn
  map ./maps/orders.qmc
  delay 250
  expiry 30 minutes
  watchflags 0x5
  priority 4
  maxinstances 3
  pending 40 10
  skip 0xDEADBEEF
  time interval=5 unit=minutes after=1:2:3 onthe=4:5:6 omithours=0,2-3,23 omitdays=sat,sun skipifbusy=1 once=1 allornone=1
  option workfiles=unique audit=1 auditsummary=2 retry=1 retrycount=3 retryinterval=9 pagesize=4 pagecount=16
  option auditpath="/var/audit/run_*.log" tracepath=trace/t.log workdir=/work/tmp adaptertrace=2 u32@1000=77
  input file "in/order*.xml" trigger=1 delete=delete retries=2 retryinterval=7 reuse=1 rollback=3 backup=bk/ setting=11 bursts=1 warningsfail=1 scope=burst backupflags=0x14 reserved=5 validation=4
  input adapter:120 "-QN ""orders""" trigger=1 delete=ifempty scope=card
  output file out/order.csv delete=ifcontent append=1 rollback=1 retries=1 retryinterval=2 setting=3 bursts=1 warningsfail=1 scope=map backupflags=4 backup="/b k/x" reserved=6 validation=1
watch Second
  map /abs/m.qmc
  output echo ""
)";

class GslcVersionTest : public GslcTest, public ::testing::WithParamInterface<int> {};

// Compiles the same text for one version and checks what gsl::Parse returns. Values that a version
// has no room for must still compile and then read back as zero.
TEST_P(GslcVersionTest, FullDescriptionReadsBackFieldByField) {
  const int v = GetParam();
  std::vector<uint8_t> bytes = Compile(kFull, {"--version", std::to_string(v)});
  gsl::File f;
  std::string err;
  ASSERT_TRUE(gsl::Parse(bytes, f, &err)) << err;
  ASSERT_EQ(f.sections.size(), 1u);
  const gsl::Section& s = f.sections[0];
  EXPECT_EQ(s.wVersion, v);
  EXPECT_EQ(s.szSystem, "Order System");
  EXPECT_EQ(s.dwWatchCount, 2u);
  // The next offset counts from the start of the file, so for the last section it equals the file
  // size.
  EXPECT_EQ(s.dwNextOffset, bytes.size());
  ASSERT_EQ(s.watches.size(), 2u);

  // Version 23 adds the pending marks and the two last card words; version 24 adds the adapter
  // trace and room for the option at 1000. With version 22 all four are false, with 23 the first
  // two are true.
  const bool hasMarks = v >= 23, hasCardTail = v >= 23, hasAdapterTrace = v >= 24, hasEo1000 = v >= 24;
  const gsl::Watch& w = s.watches[0];
  EXPECT_EQ(w.dwSkip, 0xDEADBEEFu);
  EXPECT_EQ(w.szComponent, "OrderIn");
  EXPECT_EQ(w.szMapFile, "./maps/orders.qmc");
  EXPECT_EQ(w.dwMapDelay, 250u);
  EXPECT_EQ(w.wPendingExpiry, 30);
  EXPECT_EQ(w.wPendingExpiryUnit, 1);
  EXPECT_EQ(w.dwWatchFlags, 5u);
  EXPECT_EQ(w.wPriority, 4);
  EXPECT_EQ(w.wMaxInstances, 3);
  EXPECT_EQ(w.wNumInputs, 2);
  EXPECT_EQ(w.wNumOutputs, 1);
  EXPECT_EQ(w.dwInitPendingHigh, hasMarks ? 40u : 0u);
  EXPECT_EQ(w.dwInitPendingLow, hasMarks ? 10u : 0u);

  EXPECT_EQ(w.tt.bTimeOn, 1u);
  EXPECT_EQ(w.tt.wInterval, 5);
  EXPECT_EQ(w.tt.wIntervalUnit, 1);
  EXPECT_EQ(w.tt.wAfterHours, 1);
  EXPECT_EQ(w.tt.wAfterMinutes, 2);
  EXPECT_EQ(w.tt.wAfterSeconds, 3);
  EXPECT_EQ(w.tt.wOnTheHour, 4);
  EXPECT_EQ(w.tt.wOnTheMinute, 5);
  EXPECT_EQ(w.tt.wOnTheSecond, 6);
  // One bit per hour: omithours=0,2-3,23 sets bits 0, 2, 3 and 23, with both ends of the range 2-3
  // included.
  EXPECT_EQ(w.tt.dwOmitHours, (1u << 0) | (1u << 2) | (1u << 3) | (1u << 23));
  // One bit per day, where sat is bit 5 and sun is bit 6, giving 0x60; the literal-offset test
  // looks for that same number.
  EXPECT_EQ(w.tt.wOmitDays, (1 << 5) | (1 << 6));
  EXPECT_EQ(w.tt.bSkipIfBusy, 1u);
  // once=1 and allornone=1 share this word and together give 0x11. skipifbusy has a field of its
  // own and adds nothing here.
  EXPECT_EQ(w.tt.dwTimeOptions, 0x11u);

  EXPECT_EQ(w.EoU32(gsl::kEoWorkFileKind), 1u);
  EXPECT_EQ(w.EoU32(gsl::kEoAudit), 1u);
  EXPECT_EQ(w.EoU32(gsl::kEoAuditSummary), 2u);
  EXPECT_EQ(w.EoU32(gsl::kEoRetry), 1u);
  EXPECT_EQ(w.EoU16(gsl::kEoRetryCount), 3);
  EXPECT_EQ(w.EoU16(gsl::kEoRetryInterval), 9);
  EXPECT_EQ(w.EoU16(gsl::kEoPageSize), 4);
  EXPECT_EQ(w.EoU16(gsl::kEoPageCount), 16);
  EXPECT_EQ(w.EoStr(gsl::kEoAuditPath), "/var/audit/run_*.log");
  EXPECT_EQ(w.EoStr(gsl::kEoTracePath), "trace/t.log");
  EXPECT_EQ(w.EoStr(gsl::kEoWorkDir), "/work/tmp");
  EXPECT_EQ(w.EoU16(gsl::kEoAdapterTrace), hasAdapterTrace ? 2 : 0);
  // The description writes this one as u32@1000=77, by number instead of by name, so it is read
  // back by the same number.
  EXPECT_EQ(w.EoU32(1000), hasEo1000 ? 77u : 0u);

  ASSERT_EQ(w.inputs.size(), 2u);
  const gsl::InputCard& in = w.inputs[0];
  EXPECT_EQ(in.wCardType, 0);
  EXPECT_EQ(in.szCardName, "in/order*.xml");
  EXPECT_EQ(in.bTrigger, 1u);
  EXPECT_EQ(in.wDelete, 1);
  EXPECT_EQ(in.nRetries, 2u);
  EXPECT_EQ(in.nRetryInterval, 7u);
  EXPECT_EQ(in.bReuseWorkFile, 1u);
  EXPECT_EQ(in.dwRollback, 3u);
  EXPECT_EQ(in.szBackupName, "bk/");
  EXPECT_EQ(in.dwInputSetting, 11u);
  EXPECT_EQ(in.bInBursts, 1u);
  EXPECT_EQ(in.bWarningsFail, 1u);
  EXPECT_EQ(in.wScope, 2);
  EXPECT_EQ(in.wBackupFlags, 0x14);
  EXPECT_EQ(in.wReserved, hasCardTail ? 5 : 0);
  EXPECT_EQ(in.bValidation, hasCardTail ? 4 : 0);
  const gsl::InputCard& ad = w.inputs[1];
  EXPECT_EQ(ad.wCardType, 120);
  EXPECT_EQ(ad.szCardName, "-QN \"orders\"");
  // The stored 2 depends on the direction of the card: on an input it comes from delete=ifempty,
  // on the output below from delete=ifcontent.
  EXPECT_EQ(ad.wDelete, 2);
  EXPECT_EQ(ad.wScope, 4);

  ASSERT_EQ(w.outputs.size(), 1u);
  const gsl::OutputCard& out = w.outputs[0];
  EXPECT_EQ(out.wCardType, 0);
  EXPECT_EQ(out.szCardName, "out/order.csv");
  EXPECT_EQ(out.wDelete, 2);
  EXPECT_EQ(out.bAppend, 1u);
  EXPECT_EQ(out.dwRollback, 1u);
  EXPECT_EQ(out.nRetries, 1u);
  EXPECT_EQ(out.nRetryInterval, 2u);
  EXPECT_EQ(out.dwInputSetting, 3u);
  EXPECT_EQ(out.bInBursts, 1u);
  EXPECT_EQ(out.bWarningsFail, 1u);
  EXPECT_EQ(out.wScope, 1);
  EXPECT_EQ(out.wBackupFlags, 4);
  EXPECT_EQ(out.szBackupName, "/b k/x");
  EXPECT_EQ(out.wReserved, hasCardTail ? 6 : 0);
  EXPECT_EQ(out.bValidation, hasCardTail ? 1 : 0);

  const gsl::Watch& w2 = s.watches[1];
  EXPECT_EQ(w2.szComponent, "Second");
  EXPECT_EQ(w2.wNumInputs, 0);
  ASSERT_EQ(w2.outputs.size(), 1u);
  EXPECT_EQ(w2.outputs[0].wCardType, 4);
  EXPECT_EQ(w2.outputs[0].szCardName, "");
  // The first watch's time settings must not carry over to a watch that has no time statement.
  EXPECT_EQ(w2.tt.bTimeOn, 0u);
}

// The same file checked at the literal offsets of each version, independent of the header's tables.
struct Literal {
  int version;
  size_t et, in, out;               // record sizes
  size_t high, low;                 // 0: absent
  size_t inBackup, inSetting, inScope, inValidation;     // 0: absent
  size_t outBackup, outSetting, outScope, outValidation;
};
// Columns follow the field order of Literal. In each row the input offsets are 4 higher than the
// output ones, as is the record size. Version 25 keeps the card offsets of version 24 and has 264
// more bytes at the end of each card, while its event record is 4 bytes longer and moves the
// pending marks by 4.
const Literal kLiterals[] = {
    {25, 1628, 2620, 2616, 1620, 1624, 2074, 2336, 2348, 2354, 2070, 2332, 2344, 2350},
    {24, 1624, 2356, 2352, 1616, 1620, 2074, 2336, 2348, 2354, 2070, 2332, 2344, 2350},
    {23, 1356, 568, 564, 1348, 1352, 286, 548, 560, 566, 282, 544, 556, 562},
    {22, 1348, 564, 560, 0, 0, 286, 548, 560, 0, 282, 544, 556, 0},
};

// Reads four bytes, lowest first. The top byte is cast before the shift because a uint8_t is
// promoted to a signed int, and a byte such as the 0xDE of 0xDEADBEEF would reach the sign bit.
// There is no bounds check: at + 3 must lie inside b.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t U16At(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
// Reads up to the first zero byte, so it suits text that ends inside its field. Text that fills
// the whole field has to be read through gsl::Parse, as the raw patch test does.
std::string StrAt(const std::vector<uint8_t>& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at])); }

TEST_P(GslcVersionTest, FieldsStandAtTheLiteralOffsetsOfTheVersion) {
  const int v = GetParam();
  const Literal* L = nullptr;
  for (const Literal& l : kLiterals)
    if (l.version == v) L = &l;
  // A version added to the instantiated list needs its own row in kLiterals, or the test stops
  // here.
  ASSERT_NE(L, nullptr);
  std::vector<uint8_t> b = Compile(kFull, {"--version", std::to_string(v)});
  // A 128-byte header, then for each watch a 4-byte skip word, the event record and its cards. For
  // version 22 that is 128 + (4 + 1348 + 2 * 564 + 560) + (4 + 1348 + 560) = 5080. This is an
  // ASSERT because the reads below rely on the size.
  ASSERT_EQ(b.size(), 128 + (4 + L->et + 2 * L->in + L->out) + (4 + L->et + L->out));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "GALVORIA___LFH__");
  EXPECT_EQ(U32At(b, 16), 2u);
  EXPECT_EQ(U32At(b, 20), b.size());
  EXPECT_EQ(U16At(b, 24), v);
  EXPECT_EQ(StrAt(b, 26), "Order System");
  EXPECT_EQ(U32At(b, 128), 0xDEADBEEFu);

  // The event record starts after the 128-byte header and the 4-byte skip word of the first watch.
  const size_t et = 132;
  EXPECT_EQ(U32At(b, et + 40), 250u);
  EXPECT_EQ(U16At(b, et + 44), 30);
  EXPECT_EQ(U16At(b, et + 46), 1);
  // The number of input cards, followed by the number of output cards.
  EXPECT_EQ(U16At(b, et + 52), 2);
  EXPECT_EQ(U16At(b, et + 54), 1);
  EXPECT_EQ(U16At(b, et + 56), 4);
  EXPECT_EQ(U16At(b, et + 60), 3);
  EXPECT_EQ(StrAt(b, et + 64), "./maps/orders.qmc");
  EXPECT_EQ(StrAt(b, et + 326), "OrderIn");
  // The time block starts at 360 in the event record, so its fields are written as 360 plus their
  // place in the block.
  EXPECT_EQ(U32At(b, et + 360 + 8), 1u);     // bTimeOn
  EXPECT_EQ(U32At(b, et + 360 + 12), 0x11u); // options
  EXPECT_EQ(U16At(b, et + 360 + 16), 5);     // interval
  EXPECT_EQ(U16At(b, et + 360 + 32), 0x60);  // omit days
  EXPECT_EQ(U32At(b, et + 412), 1u);         // work-file kind
  EXPECT_EQ(U32At(b, et + 516), 1u);         // map retry switch
  EXPECT_EQ(U16At(b, et + 546), 3);
  EXPECT_EQ(U16At(b, et + 548), 9);
  EXPECT_EQ(StrAt(b, et + 556), "/var/audit/run_*.log");
  EXPECT_EQ(StrAt(b, et + 820), "trace/t.log");
  EXPECT_EQ(StrAt(b, et + 1084), "/work/tmp");
  if (L->high) {
    EXPECT_EQ(U32At(b, et + L->high), 40u);
    EXPECT_EQ(U32At(b, et + L->low), 10u);
  }
  if (v >= 24) {
    EXPECT_EQ(U16At(b, et + 1612), 2);  // adapter-trace word
  }

  // A watch's inputs follow its event record, then come its outputs, with no gaps. For version 22
  // this gives in1 = 1480, in2 = 2044 and out1 = 2608.
  const size_t in1 = et + L->et, in2 = in1 + L->in, out1 = in2 + L->in;
  EXPECT_EQ(U32At(b, in1 + 8), 1u);
  EXPECT_EQ(U16At(b, in1 + 20), 1);
  EXPECT_EQ(U16At(b, in1 + 22), 0);
  EXPECT_EQ(StrAt(b, in1 + 24), "in/order*.xml");
  EXPECT_EQ(StrAt(b, in1 + L->inBackup), "bk/");
  EXPECT_EQ(U32At(b, in1 + L->inSetting), 11u);
  // The bursts and warningsfail switches are the two 32-bit words right after the setting, and the
  // scope follows them.
  EXPECT_EQ(U32At(b, in1 + L->inSetting + 4), 1u);
  EXPECT_EQ(U32At(b, in1 + L->inSetting + 8), 1u);
  EXPECT_EQ(U16At(b, in1 + L->inScope), 2);
  EXPECT_EQ(U16At(b, in1 + L->inScope + 2), 0x14);
  if (L->inValidation) {
    EXPECT_EQ(U16At(b, in1 + L->inValidation), 4);
  }
  EXPECT_EQ(U16At(b, in2 + 22), 120);
  EXPECT_EQ(U16At(b, out1 + 16), 2);
  EXPECT_EQ(StrAt(b, out1 + 20), "out/order.csv");
  EXPECT_EQ(StrAt(b, out1 + L->outBackup), "/b k/x");
  EXPECT_EQ(U32At(b, out1 + L->outSetting), 3u);
  EXPECT_EQ(U16At(b, out1 + L->outScope), 1);
  if (L->outValidation) {
    EXPECT_EQ(U16At(b, out1 + L->outValidation), 1);
  }
  // The second watch begins where the last output card of the first one ends. Its own skip word
  // comes first, hence the extra 4 in the offsets below.
  const size_t w2 = out1 + L->out;
  EXPECT_EQ(StrAt(b, w2 + 4 + 326), "Second");
  // With no inputs, the output card stands directly after the event record.
  EXPECT_EQ(U16At(b, w2 + 4 + L->et + 18), 4);  // the echo output's kind
}

INSTANTIATE_TEST_SUITE_P(Versions, GslcVersionTest, ::testing::Values(22, 23, 24, 25));

// Covers a default version, a section without watches and a section with two watches in one file,
// so a mistake in one section's size shows up in the offsets of the next.
TEST_F(GslcTest, SectionsChainAndKeepTheirOwnVersion) {
  std::vector<uint8_t> b = Compile(
      "system A\nwatch a1\n map a.qmc\n input file x\n"
      "system B version=23\n"
      "system C version=22\nwatch c1\n map c.qmc\nwatch c2\n map d.qmc\n output file y\n");
  gsl::File f;
  std::string err;
  ASSERT_TRUE(gsl::Parse(b, f, &err)) << err;
  ASSERT_EQ(f.sections.size(), 3u);
  // A system without a version of its own gets 25.
  EXPECT_EQ(f.sections[0].wVersion, 25);
  EXPECT_EQ(f.sections[1].wVersion, 23);
  EXPECT_EQ(f.sections[2].wVersion, 22);
  // 128 + 4 + 1628 + 2620 = 4380, which is where the header of system B must start.
  EXPECT_EQ(f.sections[0].dwNextOffset, 128u + 4 + 1628 + 2620);
  EXPECT_EQ(f.sections[1].offset, f.sections[0].dwNextOffset);
  EXPECT_EQ(f.sections[1].dwWatchCount, 0u);
  // A section without watches is still written, as a bare 128-byte header.
  EXPECT_EQ(f.sections[1].dwNextOffset, f.sections[1].offset + 128);
  EXPECT_EQ(f.sections[2].dwNextOffset, b.size());
  EXPECT_EQ(f.WatchCount(), 3u);
  EXPECT_EQ(f.sections[2].watches[1].outputs[0].szCardName, "y");

  // --version overrides every section's own version.
  b = Compile("system A version=22\nsystem B version=23\n", {"--version", "24"});
  // f still holds the three sections of the first parse, so this also needs Parse to replace the
  // old contents instead of adding to them.
  ASSERT_TRUE(gsl::Parse(b, f, &err)) << err;
  EXPECT_EQ(f.sections[0].wVersion, 24);
  EXPECT_EQ(f.sections[1].wVersion, 24);
}

TEST_F(GslcTest, EmptyDescriptionGivesAnEmptyFile) {
  std::vector<uint8_t> b = Compile("# nothing\n");
  EXPECT_TRUE(b.empty());
  gsl::File f;
  // An empty file is valid input for the reader, and the error pointer may be null here.
  EXPECT_TRUE(gsl::Parse(b, f, nullptr));
  EXPECT_TRUE(f.sections.empty());
}

const char kTwoSections[] = "system A\nwatch a\n map a.qmc\n input file i\nsystem B\nwatch b\n map b.qmc\n output file o\n";
// Both sizes are for version 25, the default that kTwoSections is compiled with: the second header
// stands at 4380 and the whole file is 8756 bytes long.
const size_t kSecondHeader = 128 + 4 + 1628 + 2620;
const size_t kTwoSize = kSecondHeader + 128 + 4 + 1628 + 2616;

struct CorruptCase {
  const char* kind;
  // Matched as a part of the error text, so the reader may add more detail around it.
  const char* parseError;  // what the strict reader says
};

// gtest finds this overload by argument-dependent lookup and prints the kind in its messages;
// without it, it would dump the raw bytes of the struct.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.kind; }

class GslcCorruptTest : public GslcTest, public ::testing::WithParamInterface<CorruptCase> {};

// Checks first that the compiler made the damage it was asked for, then that gsl::Parse refuses
// the file for the expected reason. Without the first half, a file broken in some other way could
// pass unnoticed.
TEST_P(GslcCorruptTest, CorruptFormIsProducedAndRefused) {
  const CorruptCase& c = GetParam();
  std::vector<uint8_t> b = Compile(kTwoSections, {"--corrupt", c.kind});
  std::string k = c.kind;
  if (k == "magic") {
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "GALVORIA___LFH_X");
  } else if (k == "version") {
    // One above 25, the highest version in the layout table.
    EXPECT_EQ(U16At(b, 24), 26);
  } else if (k == "count") {
    // One above the reader's limit of 5000 watches.
    EXPECT_EQ(U32At(b, 16), 5001u);
  } else if (k == "backward") {
    EXPECT_EQ(U32At(b, 20), kSecondHeader);  // the first section is intact
    EXPECT_EQ(U32At(b, kSecondHeader + 20), 0u);
  } else if (k == "beyond") {
    EXPECT_EQ(U32At(b, kSecondHeader + 20), kTwoSize + 1024);
  } else if (k == "truncate") {
    // Half of the last output card is cut off: 8756 - 1308 = 7448 bytes remain. The reader gives
    // the same error as for "beyond", reached from the other side: here the offset is right and
    // the file is too short.
    EXPECT_EQ(b.size(), kTwoSize - 2616 / 2);
    EXPECT_EQ(U32At(b, kSecondHeader + 20), kTwoSize);  // the header still names the full size
  } else if (k == "truncate-header") {
    // Cuts in the middle of the second 128-byte header, so the first section is still whole.
    EXPECT_EQ(b.size(), kSecondHeader + 64);
  }
  // The other kinds change bytes in place and must leave the length alone.
  if (k != "truncate" && k != "truncate-header") {
    EXPECT_EQ(b.size(), kTwoSize);
  }
  gsl::File f;
  std::string err;
  EXPECT_FALSE(gsl::Parse(b, f, &err));
  EXPECT_NE(err.find(c.parseError), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GslcCorruptTest,
    ::testing::Values(CorruptCase{"magic", "bad magic"}, CorruptCase{"version", "unknown version 26"},
                      CorruptCase{"count", "more than 5000 watches"},
                      CorruptCase{"backward", "does not lead forward"},
                      CorruptCase{"beyond", "beyond the end"}, CorruptCase{"truncate", "beyond the end"},
                      CorruptCase{"truncate-header", "truncated section header"}),
    [](const ::testing::TestParamInfo<CorruptCase>& i) {
      std::string n = i.param.kind;
      // gtest allows letters, digits and underscores in a parameter name, so truncate-header
      // becomes truncate_header.
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST_F(GslcTest, TruncateOptionAndHeaderOverrides) {
  EXPECT_TRUE(Compile(kTwoSections, {"--truncate", "0"}).empty());
  // A negative number cuts that many bytes off the end, giving 8746 here; zero or a positive
  // number is the size to keep.
  EXPECT_EQ(Compile(kTwoSections, {"--truncate", "-10"}).size(), kTwoSize - 10);
  EXPECT_EQ(Compile(kTwoSections, {"--truncate", "200"}).size(), 200u);

  // Header words and the magic set in the description itself.
  std::vector<uint8_t> b = Compile("system A watches=7 next=99 magic=NOTMAGIC\nwatch a\n map m\n");
  // The header takes the given numbers as they are, although the section has one watch and 99 is
  // not where it ends.
  EXPECT_EQ(U32At(b, 16), 7u);
  EXPECT_EQ(U32At(b, 20), 99u);
  // A short magic is padded with zero bytes to 16. The explicit length is needed because
  // std::string would otherwise stop at the first zero of the literal.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("NOTMAGIC\0\0\0\0\0\0\0\0", 16));
  // An unknown version is written as asked, in the current layout.
  b = Compile("system A\nwatch a\n map m\n", {"--version", "99"});
  EXPECT_EQ(U16At(b, 24), 99);
  EXPECT_EQ(b.size(), 128u + 4 + 1628);
}

// A raw offset counts from the start of the header or record it names, not from the start of the
// file. Patches on known fields are checked through the parsed values, the others in the raw
// bytes.
TEST_F(GslcTest, RawPatchesLandOnTheRecordOfTheVersion) {
  const char desc[] =
      "system A\nraw header 60 u32 0x01020304\nwatch a\n map m\n"
      "raw event 1348 u8 7\nraw event 1612 u16 0x55\nraw event 326 str 34 0123456789012345678901234567890123\n"
      "input file i\nraw input 2354 u16 9\noutput file o\nraw output 0 u32 12\n";
  std::vector<uint8_t> b = Compile(desc, {"--version", "24"});
  gsl::File f;
  std::string err;
  ASSERT_TRUE(gsl::Parse(b, f, &err)) << err;
  const gsl::Watch& w = f.sections[0].watches[0];
  EXPECT_EQ(U32At(b, 60), 0x01020304u);
  EXPECT_EQ(w.raw[1348], 7);
  EXPECT_EQ(U16At(w.raw, 1612), 0x55);
  // The 34 characters fill the field from 326 up to 360, where the time block begins, so the
  // reader must stop at the field's width instead of looking for a zero byte.
  EXPECT_EQ(w.szComponent, "0123456789012345678901234567890123");  // no terminator in its field
  EXPECT_EQ(w.inputs[0].bValidation, 9);
  EXPECT_EQ(w.outputs[0].nRetries, 12u);

  // The version-24 input record is 2356 bytes: a patch past it is an error, not a silent write.
  std::string out = dir_ + "/bad.gsl", errs;
  // Offset 2356 is the first byte after the record, whose last byte is 2355. The version is given
  // because version 25 has a longer input record of 2620 bytes.
  EXPECT_FALSE(CompileGsl("system A\nwatch a\n input file i\n raw input 2356 u8 1\n", out, {"--version", "24"}, &errs));
  EXPECT_NE(errs.find("line 4"), std::string::npos) << errs;
  EXPECT_NE(errs.find("2356-byte record of version 24"), std::string::npos) << errs;
}

TEST_F(GslcTest, DescriptionErrorsNameTheLine) {
  struct Case {
    std::string desc;
    std::vector<std::string> args;
    // Matched as a part of the compiler's error output; several cases include the line number in
    // it.
    const char* message;
  } cases[] = {
      {"system A\nwatch a\n input file " + std::string(300, 'n') + "\n", {"--version", "23"},
       "card name is 300 characters; version 23 holds at most 261"},
      {"system A\nwatch a\n frobnicate 1\n", {}, "line 3: unknown statement 'frobnicate'"},
      {"watch a\n", {}, "line 1: 'watch' before the first 'system'"},
      {"system A\n map m\n", {}, "line 2: 'map' outside a watch"},
      {"system A\nwatch a\n priority 70000\n", {}, "out of range"},
      {"system A\nwatch a\n input file x delete=sometimes\n", {}, "input delete: 'sometimes' is not one of"},
      {"system A\nwatch a\n option nosuch=1\n", {}, "unknown option 'nosuch'"},
      {"system A\nwatch a\n time unit=weeks\n", {}, "time unit"},
      {"system \"unterminated\n", {}, "line 1: unterminated quoted text"},
      {"system A\n", {"--corrupt", "nonsense"}, "unknown --corrupt kind"},
      {"", {"--corrupt", "magic"}, "--corrupt needs at least one system"},
      {"system " + std::string(34, 's') + "\n", {}, "system name is 34 characters"},
  };
  for (const Case& c : cases) {
    std::string out = dir_ + "/err.gsl", errs;
    EXPECT_FALSE(CompileGsl(c.desc, out, c.args, &errs)) << c.desc;
    EXPECT_NE(errs.find(c.message), std::string::npos) << "got: " << errs;
    // A failed compile must leave no output file behind. All cases use the same path, so a
    // leftover from one would also show in the next.
    EXPECT_FALSE(fs::exists(out)) << c.desc;
  }
  // The long name fits the newer layouts.
  std::string out = dir_ + "/ok.gsl", errs;
  // The name that version 23 refuses above is accepted here: in version 24 the backup name starts
  // at 2074 instead of 286, which leaves far more room for the card name before it.
  EXPECT_TRUE(CompileGsl("system A\nwatch a\n input file " + std::string(300, 'n') + "\n", out, {"--version", "24"},
                         &errs))
      << errs;
}

}  // namespace

namespace {

// The example of the README is the documentation of the language: it must compile for every version.
TEST_F(GslcTest, ReadmeExampleCompilesForEveryVersion) {
  std::ifstream f(LVX_SOURCE_DIR "/platform/gslc/README.md");
  std::string line, example;
  bool inSection = false, inBlock = false;
  // Collects the lines of the first fenced block after the "## Example" heading. Both fences must
  // be bare ``` lines; one with a language tag would not match.
  while (std::getline(f, line)) {
    if (line == "## Example") inSection = true;
    else if (inSection && line == "```") {
      if (inBlock) break;
      inBlock = true;
    } else if (inBlock) example += line + "\n";
  }
  // An empty description compiles without error, so a missing README or a renamed heading is
  // caught here.
  ASSERT_FALSE(example.empty());
  for (const char* v : {"22", "23", "24", "25"}) {
    std::vector<uint8_t> b = Compile(example, {"--version", v});
    gsl::File parsed;
    std::string err;
    ASSERT_TRUE(gsl::Parse(b, parsed, &err)) << v << ": " << err;
    ASSERT_EQ(parsed.sections.size(), 2u);
    EXPECT_EQ(parsed.WatchCount(), 3u);
    EXPECT_EQ(parsed.sections[0].watches[0].outputs[1].szCardName, "-QN \"ORDERS.OUT\"");
    // Hours 0 to 5, one bit each: 0x3F.
    EXPECT_EQ(parsed.sections[0].watches[1].tt.dwOmitHours, 0x3Fu);
  }
}

}  // namespace
