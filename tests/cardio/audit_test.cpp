// The audit log of a map run, written through the real card layer and map engine: header,
// execution summary, settings sections, burst elements and the trailer's placing of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cardio/audit_bursts.h"
#include "cardio/audit_log.h"
#include "cardio/audit_settings.h"
#include "cardio/cleanup.h"
#include "cardio/run_housekeeping.h"
#include "core/launcher_globals.h"
#include "run_fixture.h"
#include "runtime/message_texts.h"

using namespace cardio_test;

namespace {

// Drives small maps through the engine with auditing on and compares the resulting text with what
// each mode should leave behind. RunAudited is the shared path: it writes the map, copies an
// AuditModes value into the run record, opens the log, loads and runs the map, cleans up, then
// writes summary, settings and trailer in that order. A mode of 0 leaves its section out, 1 asks
// for it always, and a higher value makes the audit conditional. Tests then read the audit file
// from the fixture's temporary directory, or the end-of-run blocks kept in blocks_. Two tests
// drive MapRun themselves instead.
struct AuditModes {
  uint32_t summary = 0, data = 0, burst = 0, mapSettings = 0, dataSettings = 0;
  bool append = false;
  bool shadow = true;
};

// Hits do not overlap, because the search goes on behind each one: "aa" is found twice in "aaaa".
// The searched text must not be empty, since the position would then never move on and the loop
// would not end.
size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A directory counts as existing too, and every failure of stat is taken as absence.
bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Parses text with python's XML parser in a child process; true when it is well-formed.
bool WellFormed(const std::string &dir, const std::string &text) {
  std::string file = dir + "/check.xml";
  WriteFile(file, text);
  // The child must end in execvp or _exit. Returning from here would let a second copy of the test
  // program go on with the remaining tests.
  pid_t pid = fork();
  if (pid == 0) {
    // The file name travels as an argument and not inside the script text, so it needs no quoting
    // for python.
    const char *argv[] = {"python3", "-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])",
                          file.c_str(), nullptr};
    // Python prints a traceback for a broken document. Descriptor 2 is turned away so that an
    // expected rejection does not clutter the test output.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execvp(argv[0], const_cast<char **>(argv));
    // Reached only when execvp fails. A machine without python3 therefore yields false, the same
    // answer as for malformed text.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(file.c_str());
  // An uncaught python exception ends the child with a nonzero code, and a child killed by a
  // signal has no exit code at all; both give false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The message bundle is open for the whole program, as in the launcher.
class BundleEnvironment : public ::testing::Environment {
 public:
  // A fatal failure in a global environment's SetUp keeps googletest from running the tests, so
  // none of them meets a bundle that did not open.
  void SetUp() override { ASSERT_EQ(1, init_lumoICU()); }
  void TearDown() override { close_lumoICU(); }
};
// The variable exists for its initializer, which registers the environment before main starts.
// Googletest owns the object from then on, so it must not be deleted here.
const ::testing::Environment *const kBundle = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  std::string AuditPath() const { return Path("audit.log"); }
  std::string ShadowPath() const { return Path("audit.log.tmp"); }

  // One audited run of the map text, as the launcher's worker drives it; the run's return code.
  uint16_t RunAudited(const std::string &mapText, const AuditModes &m, uint32_t mask = 0,
                      void (*adjust)(MAPSTORUN *) = nullptr) {
    // The name is the same on each call, so a second run in one test replaces the map while the
    // audit file of the first run stays in the directory. The append tests build on that.
    WriteFile(Path("m.qmc"), mapText);
    MapRun r(Path("m.qmc"));
    EXPECT_TRUE(r.Prepare());
    MAPSTORUN *run = r.run();
    IoCallbackTable *io = r.table();
    run->eo.bAuditOn = 1;
    run->dwAuditSummary = m.summary;
    run->dwAuditData = m.data;
    run->dwAuditBurst = m.burst;
    run->dwAuditMapSettings = m.mapSettings;
    run->dwAuditDataSettings = m.dataSettings;
    run->bAuditAppend = m.append;
    // One mode above 1 is enough: summary 1 with mapSettings 2 is conditional, summary 1 with
    // mapSettings 1 is not.
    run->bAuditConditional = m.summary > 1 || m.data > 1 || m.burst > 1 || m.mapSettings > 1 || m.dataSettings > 1;
    run->dwWarningMask = mask;
    snprintf(run->szAuditPath, sizeof run->szAuditPath, "%s", AuditPath().c_str());
    std::string prefix = Path("w");
    snprintf(run->szWorkDir, sizeof run->szWorkDir, "%s", prefix.c_str());
    // The record gets its own heap copy of the path. By the time the trailer has run, the pointer
    // is expected to be null again, which is checked near the end of this method.
    if (m.shadow) run->pszAuditShadow = strdup(ShadowPath().c_str());
    // Runs after the fields above are set and before the log is opened, so a test can replace any
    // of them and still have the whole run see the change.
    if (adjust) adjust(run);
    r.state()->bBurstHeaders = 1;
    EXPECT_EQ(1, OpenAuditLog(io));

    uint16_t rc = 0;
    // Work files need a path prefix; with the work area in memory there is none, and null is
    // passed on to the loader and the engine.
    run->mlo.pszWorkPrefix = run->bWorkInMemory ? nullptr : run->szWorkDir;
    GetMSTick(&run->dwStartTick);
    GalvMap *map = LoadGalvMap(Path("m.qmc").c_str(), nullptr, &run->mlo, io, nullptr, &rc);
    EXPECT_NE(nullptr, map);
    // The ASSERT macros return without a value and so cannot be used in this method; the null case
    // is left by hand. The code returned is what the loader stored, or 0 if it stored nothing.
    if (map == nullptr) return rc;
    GalvEngineOutput out{nullptr, 0};
    rc = RunGalvMap(map, run->mlo.lpCards, RunCardCount(run), run->mlo.pszWorkPrefix, run->mlo.hEngineAudit, io, &out,
                    &run->mlo);
    // The output is handed to the run record before DoCleanup, which receives that record. The
    // code DoCleanup returns then replaces the engine's, and it is this one that the audit
    // reports.
    run->pOutput = out.pData;
    run->dwOutputLen = out.dwLen;
    rc = DoCleanup(run, io, rc, 1, -1);
    UnLoadGalvMap(map, io);
    // This is the gap between the end of the run and the writing of its reports. A test can change
    // files here so that the reports find something other than what the run used.
    if (afterRun_) afterRun_();

    run->wRc = rc;
    if (m.summary != 0) {
      char elapsed[32];
      // Fixed ticks from 0 to 1234 milliseconds give the text "1.234", so the expected summary
      // does not depend on the clock.
      GetTimeBuf(run, elapsed, 0, 1234);
      WriteAuditMsg(io, elapsed, rc, mask);
    } else {
      // Takes the place of the summary when none is asked for, so that the cards' end-of-run
      // blocks are still dealt with.
      DoAuditPlus(io, 0);
    }
    // Settings have to be written before the trailer, because the trailer writes the closing tag
    // of the document.
    if (m.mapSettings != 0) DoMapSettings(io);
    if (m.dataSettings != 0) DoCardSettings(io);
    DoAuditLogTrailer(io);
    EXPECT_EQ(nullptr, run->pszAuditShadow);
    // The bytes are copied so that tests can read them after the local MapRun is gone. Entries add
    // up over calls: a map with two cards leaves 2 after one run and 4 after two.
    for (uint16_t i = 0; i < RunCardCount(run); ++i) blocks_.emplace_back(
        reinterpret_cast<const char *>(run->mlo.lpCards[i].abRunBlock), LVX_CARD_RUNBLOCK_LEN);
    return rc;
  }

  // The relative names are resolved against the map's directory, so both files lie in dir_ and
  // show up in the reports with their full path.
  std::string CopyMap() const {
    return "map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n";
  }

  std::string dir_;
  std::vector<std::string> blocks_;
  // Optional; an empty function is skipped. It has to be set before RunAudited is called.
  std::function<void()> afterRun_;
};

TEST_F(AuditLog, SummaryAlwaysWritesAWellFormedDocument) {
  std::string data(3000, 'x');
  WriteFile(Path("in.txt"), data);
  AuditModes m;
  m.summary = 1;
  // The title is a global, so it is emptied again right after the run to keep it out of later
  // tests. Its trailing blank explains the two blanks before "- Version" in the expected text.
  snprintf(szTitleName, sizeof szTitleName, "%s", "Launcher for Linux(x86_64) ");
  EXPECT_EQ(0, RunAudited(CopyMap(), m));
  szTitleName[0] = '\0';
  std::string text = ReadFile(AuditPath());
  // rfind with position 0 can match only at the very start, which makes this a test for the
  // prefix.
  EXPECT_EQ(0u, text.rfind("<MapAudit StartTime=\"", 0)) << text;
  EXPECT_NE(std::string::npos,
            text.find("\">\n\n<Platform>Launcher for Linux(x86_64)  - Version " + std::string(szVersion) + "</Platform>\n"))
      << text;
  // Shows that the checker can say no. A missing python3 would pass here as well, but then the
  // check of the real document further down fails.
  EXPECT_FALSE(WellFormed(dir_, "<a><b></a>")) << "the checker itself must reject a broken document";
  EXPECT_NE(std::string::npos, text.find("MapStatus=\"Valid\" mapreturn=\"0\" ElapsedSec=\"1.234\""));
  EXPECT_NE(std::string::npos, text.find("   <CommandLine>" + Path("m.qmc") + "</CommandLine>\n"));
  // The closing tag with its two line breaks is 1 + 11 + 1 = 13 characters. On a shorter text the
  // subtraction below would wrap round and substr would throw, hence the fatal assertion.
  ASSERT_GE(text.size(), 13u);
  EXPECT_EQ("\n</MapAudit>\n", text.substr(text.size() - 13));
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
  EXPECT_FALSE(Exists(ShadowPath()));
  // The source report shows the input's size; the target report the bytes written.
  EXPECT_NE(std::string::npos, text.find("<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"3000\"   adapterreturn=\"0\">\n"
                                         "   <Message>Data read successfully.</Message>\n   <Settings>" +
                                         Path("in.txt") + "</Settings>\n   <TimeStamp>"))
      << text;
  EXPECT_NE(std::string::npos, text.find("<TargetReport   card=\"1\"   adapter=\"File\"   bytes=\"3000\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\n<WorkArea type=\"File\">\n<inputarea  card=\"1\"   Path=\"" + Path("wI01")))
      << text;
  // Every opened card's end-of-run block holds its time stamp and bytes.
  ASSERT_EQ(2u, blocks_.size());
  uint32_t bytes = 0, stamp = 0;
  // The block is plain bytes, so its fields are copied out by offset and not read through a cast
  // pointer.
  memcpy(&stamp, blocks_[0].data() + LVX_RB_TIMESTAMP, 4);
  memcpy(&bytes, blocks_[0].data() + LVX_RB_BYTES, 4);
  EXPECT_EQ(3000u, bytes);
  EXPECT_NE(0u, stamp);
}

TEST_F(AuditLog, SummaryOnErrorAfterSuccessLeavesNoTrace) {
  WriteFile(Path("in.txt"), "abc");
  AuditModes m;
  // Mode 2 asks for the summary only when the run fails. With return code 0, neither the final
  // file nor the shadow may remain.
  m.summary = 2;
  EXPECT_EQ(0, RunAudited(CopyMap(), m));
  EXPECT_FALSE(Exists(AuditPath()));
  EXPECT_FALSE(Exists(ShadowPath()));
  // Without audit output the end-of-run blocks are still filled.
  ASSERT_EQ(2u, blocks_.size());
  uint32_t bytes = 0;
  memcpy(&bytes, blocks_[0].data() + LVX_RB_BYTES, 4);
  EXPECT_EQ(3u, bytes);
}

TEST_F(AuditLog, FailedRunWritesErrorSummaryWithDetail) {
  WriteFile(Path("in.txt"), "abc");
  AuditModes m;
  m.summary = 2;
  // The map's own return code and message end the run. The code comes back unchanged through
  // DoCleanup and satisfies mode 2, so this time the summary is written.
  EXPECT_EQ(30, RunAudited("map m\ninput 1 file in.txt\noutput 1 file out.txt\nreturn 30 \"bad & <thing>\"\n", m));
  std::string text = ReadFile(AuditPath());
  EXPECT_NE(std::string::npos, text.find("MapStatus=\"Error\" mapreturn=\"30\"")) << text;
  // Values are escaped, so that the audit stays well-formed whatever a text holds.
  EXPECT_NE(std::string::npos, text.find(":bad &amp; &lt;thing&gt;</Message>")) << text;
  EXPECT_FALSE(Exists(ShadowPath()));
}

TEST_F(AuditLog, MissingInputIsReportedNotAvailable) {
  AuditModes m;
  m.summary = 1;
  // No test step creates in.txt, so the run fails with 12 when it opens the input. The audit still
  // has to be a complete document.
  EXPECT_EQ(12, RunAudited(CopyMap(), m));
  std::string text = ReadFile(AuditPath());
  EXPECT_NE(std::string::npos, text.find("MapStatus=\"Error\" mapreturn=\"12\"")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
}

TEST_F(AuditLog, VanishedInputIsReportedNotAvailable) {
  WriteFile(Path("in.txt"), "abc");
  // The file goes away after the run has read it and before the summary looks at it. The run keeps
  // its return code 0, while the source report shows 0 bytes, code -1 and no TimeStamp element.
  afterRun_ = [this] { unlink(Path("in.txt").c_str()); };
  AuditModes m;
  m.summary = 1;
  EXPECT_EQ(0, RunAudited(CopyMap(), m));
  std::string text = ReadFile(AuditPath());
  EXPECT_NE(std::string::npos, text.find("<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"0\"   adapterreturn=\"-1\">\n"
                                         "   <Message>Source not available.</Message>\n   <Settings>" +
                                         Path("in.txt") + "</Settings>\n</SourceReport>\n"))
      << text;
}

TEST_F(AuditLog, RunWithoutAuditStillFillsOpenedCardsBlocks) {
  for (bool inputThere : {true, false}) {
    SCOPED_TRACE(inputThere);
    if (inputThere) WriteFile(Path("in.txt"), "abcdef");
    else unlink(Path("in.txt").c_str());
    WriteFile(Path("m.qmc"), CopyMap());
    MapRun r(Path("m.qmc"));
    ASSERT_TRUE(r.Prepare());
    // The filler tells an untouched block from one that was written with zeros.
    for (uint16_t i = 0; i < RunCardCount(r.run()); ++i)
      memset(r.run()->mlo.lpCards[i].abRunBlock, 0xAB, LVX_CARD_RUNBLOCK_LEN);
    EXPECT_EQ(inputThere ? 0 : 12, r.Run(Path("w").c_str()));
    // Called with no audit log opened, which shows that filling the blocks does not depend on
    // audit output.
    EXPECT_EQ(1, DoAuditPlus(r.table(), 0));
    const uint8_t *block = r.run()->mlo.lpCards[0].abRunBlock;
    uint32_t stamp = 0, bytes = 0;
    memcpy(&stamp, block + LVX_RB_TIMESTAMP, 4);
    memcpy(&bytes, block + LVX_RB_BYTES, 4);
    if (inputThere) {
      EXPECT_EQ(6u, bytes);
      EXPECT_NE(0u, stamp);
      // The filler was 0xAB, so zeros in these 12 bytes prove that the block was rewritten beyond
      // the two fields read above.
      EXPECT_EQ(std::string(12, '\0'), std::string(reinterpret_cast<const char *>(block) + 8, 12));
    } else {
      // The input whose open failed is reported as not available; the output, never opened
      // because the run ended at the input, keeps its block as it was.
      EXPECT_EQ(0u, bytes);
      EXPECT_EQ(0u, stamp);
      const uint8_t *out = r.run()->mlo.lpCards[1].abRunBlock;
      EXPECT_EQ(std::string(LVX_CARD_RUNBLOCK_LEN, '\xAB'),
                std::string(reinterpret_cast<const char *>(out), LVX_CARD_RUNBLOCK_LEN));
    }
  }
}

// One way of appending. The name becomes part of the test's name and may hold only letters, digits
// and underscores; lastStep is added to the end of the map text and decides the return code.
struct AppendCase {
  const char *name;
  uint32_t summary;
  bool shadow;
  const char *lastStep;
};

class AuditAppend : public AuditLog, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AuditAppend, TwoRunsGiveTwoDocumentsInOneFile) {
  const AppendCase &c = GetParam();
  WriteFile(Path("in.txt"), "abc");
  AuditModes m;
  m.summary = c.summary;
  m.append = true;
  m.shadow = c.shadow;
  std::string map = std::string("map m\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n") + c.lastStep;
  RunAudited(map, m);
  std::string first = ReadFile(AuditPath());
  // Fatal, because the comparisons after the second run mean nothing unless the first run left
  // exactly one document.
  ASSERT_EQ(1u, Count(first, "</MapAudit>")) << first;
  RunAudited(map, m);
  std::string text = ReadFile(AuditPath());
  EXPECT_EQ(2u, Count(text, "<MapAudit StartTime=")) << text;
  EXPECT_EQ(2u, Count(text, "\n</MapAudit>\n")) << text;
  EXPECT_EQ(0u, text.rfind(first, 0)) << "the first run's audit stays in front";
  // Two documents in a row have two root elements, which XML does not allow. The added outer
  // element gives the parser a single root.
  EXPECT_TRUE(WellFormed(dir_, "<Runs>" + text + "</Runs>")) << text;
  EXPECT_FALSE(Exists(ShadowPath()));
}

// The second case needs its failing last step: with summary mode 2 a run that returns 0 would
// leave nothing to append.
INSTANTIATE_TEST_SUITE_P(Modes, AuditAppend,
                         ::testing::Values(AppendCase{"StraightIntoTheFile", 1, false, ""},
                                           AppendCase{"ConditionalThroughItsShadow", 2, true, "return 12\n"}),
                         [](const ::testing::TestParamInfo<AppendCase> &i) { return std::string(i.param.name); });

TEST_F(AuditLog, FailedAppendKeepsTheShadow) {
  WriteFile(Path("in.txt"), "abc");
  // The audit path is a directory: the appending copy cannot open it.
  ASSERT_EQ(0, mkdir(AuditPath().c_str(), 0700));
  AuditModes m;
  m.summary = 2;
  m.append = true;
  // The return code 12 makes the conditional summary due, so there is an audit to place when the
  // copy fails. The shadow left behind must be a whole document, trailer included.
  RunAudited(CopyMap() + "return 12\n", m);
  ASSERT_TRUE(Exists(ShadowPath()));
  std::string text = ReadFile(ShadowPath());
  EXPECT_NE(std::string::npos, text.find("mapreturn=\"12\"")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
  unlink(ShadowPath().c_str());
  rmdir(AuditPath().c_str());
}

TEST_F(AuditLog, MapSettingsReportPagingWarningsAndOutputActions) {
  WriteFile(Path("in.txt"), "abc");
  AuditModes m;
  m.summary = 1;
  m.mapSettings = 1;
  m.dataSettings = 1;
  RunAudited("map m\noption pagesize=64 pagecount=8 onewarningaction=1\ninput 1 file in.txt\n"
             "output 1 file out.txt onsuccess=append\ncopy 1 1\n",
             m, 255, [](MAPSTORUN *run) {
               // The record holds bytes and the report shows units of 1024: 64 * 1024 = 65536 is
               // printed as 64. The mask of 255 passed above has its eight low bits set and
               // appears as the single "Every" entry.
               run->mlo.dwPageSize = 64u * 1024u;
               run->mlo.wPageCount = 8;
             });
  std::string text = ReadFile(AuditPath());
  EXPECT_NE(std::string::npos, text.find("<PageSize>64</PageSize>\n      <PageCount>8</PageCount>")) << text;
  EXPECT_NE(std::string::npos, text.find("<Warnings type=\"Every\" action=\"Fail\"></Warnings>")) << text;
  EXPECT_NE(std::string::npos, text.find("<Log executionsummary=\"Always\" databurst=\"Never\" "
                                         "databurst_sizevalidation=\"WrongSize\" executionburst=\"Never\" "
                                         "mapsettings=\"Always\" datasettings=\"Always\"/>"))
      << text;
  EXPECT_NE(std::string::npos, text.find("<Target adapter=\"File\" OnSuccess=\"Append\"")) << text;
  EXPECT_NE(std::string::npos, text.find("<InputData card=\"1\"   CardMode=\"Integral\"   WorkArea=\"!Reuse\">")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
}

TEST_F(AuditLog, CustomWarningsAndMaskedAliasesAreShown) {
  WriteFile(Path("in.txt"), "abc");
  AuditModes m;
  m.summary = 1;
  m.mapSettings = 1;
  m.dataSettings = 1;
  RunAudited(CopyMap(), m, 0, [](MAPSTORUN *run) {
    run->pszMaskedAudit = strdup("%LOGS%/audit.log");
    AliasCopyPair *pair = GetAliasPair(run, &run->mlo.lpCards[0], 1);
    // Leaves only this lambda when it fails; RunAudited would still go on with the run.
    ASSERT_NE(nullptr, pair);
    pair->pszMaskedText = strdup("%DATA%/in.txt");
  });
  std::string text = ReadFile(AuditPath());
  // With a warning mask of 0 the warnings are listed one by one, eight of them, in contrast to the
  // single entry for mask 255.
  EXPECT_EQ(8u, Count(text, "<action>Warn</action>")) << text;
  // Only the directory part of the masked path "%LOGS%/audit.log" is shown here. The card's masked
  // text below appears whole, both in the settings section and in the source report.
  EXPECT_NE(std::string::npos, text.find("<Directory type=\"Custom\">%LOGS%</Directory>")) << text;
  EXPECT_NE(std::string::npos, text.find("<Resource>%DATA%/in.txt</Resource>")) << text;
  EXPECT_NE(std::string::npos, text.find("<Settings>%DATA%/in.txt</Settings>")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
}

TEST_F(AuditLog, MapSettingsOnWarningOnlyWithAWarning) {
  WriteFile(Path("in.txt"), "abc");
  AuditModes m;
  m.summary = 1;
  m.mapSettings = 3;
  RunAudited(CopyMap() + "return 14\n", m);
  EXPECT_NE(std::string::npos, ReadFile(AuditPath()).find("<MapSettings>"));
  // Return code 14 has the status Warning, which is enough for mode 3 but not for mode 2.
  // Appending is off, so the second audit must replace the first; a section left over from it
  // would fail the last check.
  m.mapSettings = 2;
  RunAudited(CopyMap() + "return 14\n", m);
  std::string text = ReadFile(AuditPath());
  EXPECT_NE(std::string::npos, text.find("MapStatus=\"Warning\" mapreturn=\"14\"")) << text;
  EXPECT_EQ(std::string::npos, text.find("<MapSettings>")) << text;
}

TEST_F(AuditLog, DataBurstOnErrorDropsCleanBursts) {
  WriteFile(Path("in.txt"), "aaaabbbbcccc");
  AuditModes m;
  m.data = 2;
  // Twelve input bytes in bursts of 4 make the three pieces aaaa, bbbb and cccc, and integral=0 is
  // what puts the input into burst mode.
  std::string map = "map m\ninput 1 file in.txt integral=0\noutput 1 file out.txt\nburst 4\ncopy 1 1\n";
  EXPECT_EQ(0, RunAudited(map, m));
  EXPECT_EQ("aaaabbbbcccc", ReadFile(Path("out.txt")));
  // Nothing was logged in a conditional audit: no file at all.
  EXPECT_FALSE(Exists(AuditPath()));
  EXPECT_FALSE(Exists(ShadowPath()));

  // An unconditional summary now forces a file, so the absence of burst elements can be checked in
  // the text itself.
  m.summary = 1;
  EXPECT_EQ(0, RunAudited(map, m));
  std::string text = ReadFile(AuditPath());
  EXPECT_EQ(std::string::npos, text.find("<Burst")) << text;
  EXPECT_EQ(std::string::npos, text.find("<EngineData")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;

  m.summary = 0;
  // The added return step makes the run fail, and the burst data that was dropped before is kept:
  // one burst element, opened and closed once.
  EXPECT_EQ(12, RunAudited(map + "return 12\n", m));
  text = ReadFile(AuditPath());
  EXPECT_EQ(1u, Count(text, "\n<Burst count=\"1\">\n<EngineData burst=\"1\">")) << text;
  EXPECT_EQ(1u, Count(text, "\n</Burst>\n")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
}

TEST_F(AuditLog, ExecutionBurstLogsEveryBurst) {
  WriteFile(Path("in.txt"), "aaaabbbbcccc");
  AuditModes m;
  m.burst = 1;
  EXPECT_EQ(0, RunAudited("map m\ninput 1 file in.txt integral=0\noutput 1 file out.txt\nburst 4\ncopy 1 1\n", m));
  std::string text = ReadFile(AuditPath());
  // Equal counts mean that no burst lacks its execution log, and that each of those logs carries
  // return code 0.
  EXPECT_EQ(Count(text, "<Burst count="), Count(text, "<ExecutionLog   burstreturn=\"0\" ElapsedSec=\"")) << text;
  // Twelve bytes at 4 per burst need three bursts; a lower bound leaves room for a further one.
  EXPECT_GE(Count(text, "<Burst count="), 3u) << text;
  EXPECT_NE(std::string::npos, text.find("\n<inputstatus    card=\"1\"   bytes=\"4\"   adapterreturn=\"0\"   contentreturn=\"0\"/>"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\n<outputstatus   card=\"1\"   bytes=\"4\"")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
}

TEST_F(AuditLog, TrailerClosesABurstThatNoSummaryClosed) {
  AuditModes m;
  // With no summary mode set, RunAudited goes through DoAuditPlus, and the closing tag of the
  // burst is left to the trailer.
  m.burst = 1;
  // The input is missing: the run ends before its first burst ends.
  EXPECT_EQ(12, RunAudited(CopyMap(), m));
  std::string text = ReadFile(AuditPath());
  EXPECT_NE(std::string::npos, text.find("\n</Burst>\n\n</MapAudit>\n")) << text;
  EXPECT_TRUE(WellFormed(dir_, text)) << text;
}

TEST_F(AuditLog, AuditInMemoryIsHandedToTheRun) {
  WriteFile(Path("in.txt"), "abc");
  WriteFile(Path("m.qmc"), CopyMap());
  MapRun r(Path("m.qmc"));
  ASSERT_TRUE(r.Prepare());
  MAPSTORUN *run = r.run();
  run->eo.bAuditOn = 1;
  run->dwAuditSummary = 1;
  run->bAuditInMemory = 1;
  // A path is set although the audit stays in memory, so that the last check can show that no file
  // was written there.
  snprintf(run->szAuditPath, sizeof run->szAuditPath, "%s", AuditPath().c_str());
  ASSERT_EQ(1, OpenAuditLog(r.table()));
  EXPECT_EQ(0, r.Run(Path("w").c_str()));
  WriteAuditMsg(r.table(), "0.001", 0, 0);
  DoAuditLogTrailer(r.table());
  // Fatal, because building a string from a null pointer is undefined. The length is passed along,
  // so the text need not end in a zero byte.
  ASSERT_NE(nullptr, run->pAuditText);
  std::string text(run->pAuditText, run->dwAuditTextLen);
  EXPECT_EQ(0u, text.rfind("<MapAudit StartTime=\"", 0)) << text;
  EXPECT_NE(std::string::npos, text.find("MapStatus=\"Valid\"")) << text;
  EXPECT_FALSE(Exists(AuditPath()));
}

TEST(AuditHelpers, DateAndSplit) {
  struct tm t {};
  // Months count from 0, so 1 is February, and years count from 1900.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 12;
  // With -1 mktime works out daylight saving itself. Noon keeps the date the same even if the hour
  // shifts by one.
  t.tm_isdst = -1;
  char date[48];
  GetDate(date, mktime(&t));
  EXPECT_STREQ("February 3, 2026", date);
  char dir[32], file[32];
  SplitDirectoryAndFile("/a/b/c.log", dir, file);
  EXPECT_STREQ("/a/b", dir);
  EXPECT_STREQ("c.log", file);
  // A file directly under the root gives an empty directory, just like a name without a slash, so
  // the two cannot be told apart by the directory alone.
  SplitDirectoryAndFile("/c.log", dir, file);
  EXPECT_STREQ("", dir);
  EXPECT_STREQ("c.log", file);
  SplitDirectoryAndFile("c.log", dir, file);
  EXPECT_STREQ("", dir);
  EXPECT_STREQ("c.log", file);
}

}  // namespace
