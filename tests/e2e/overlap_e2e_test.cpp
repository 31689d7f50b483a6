// Whole-process tests of runs that overlap on files they could share: the plain work files of one
// map (two watches of the map, one RUN child called from several watches), an audit log that many
// runs append to, RUN rules that nest without end, and the unique work files of a killed launcher.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::fileExists;
using lvxtest::listDirectory;
using lvxtest::pollUntil;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

// Texts built by appending: GCC 12 at -O3 takes some joins of literals and numbers for
// overlapping copies (-Wrestrict).
std::string join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto &p : parts) s.append(p);
  return s;
}

size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Content that tells its file apart at every byte: the name repeated to a few pages, so a run that
// reads or writes another run's work file shows it.
std::string contentOf(const std::string &name, int i) {
  std::string text;
  while (text.size() < 6000u + static_cast<size_t>(i % 7) * 1000u) text += name + ";";
  return text;
}

std::string seedOf(int watch) { return contentOf(join({"seed", std::to_string(watch)}), watch); }

class Overlap : public lvxtest::LauncherRunTest {
protected:
  // Stops the launcher so that every run has ended and written what it writes.
  void stop() {
    home_.signal(SIGUSR1);
    ASSERT_EQ(home_.wait(120), 0);
  }
  std::string report() { return readFile(home_.path("launcher.txt")); }
};

// Runs of one map that start elsewhere than one watch: each must see only its own data, whatever
// the other runs of the map do with the map's work files at the same moment.
struct SharedMapCase {
  const char *name;
  int watches;
  int files;     // per watch
  bool runChild; // every watch's map RUNs one child map, which hands back a text of the watch's own
};
void PrintTo(const SharedMapCase &c, std::ostream *os) { *os << c.name; }

class SharedMap : public Overlap, public ::testing::WithParamInterface<SharedMapCase> {};

TEST_P(SharedMap, EveryOutputHoldsItsOwnInputAndNoRunFails) {
  const SharedMapCase &c = GetParam();
  std::string system = "system s\n";
  if (c.runChild) writeMap("kid.qmc", "map kid\ninput 1 file none.txt\noutput 1 echo x\ncopy 1 1\n");
  else writeMap("shared.qmc", "map shared\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
  for (int w = 0; w < c.watches; ++w) {
    const std::string n = std::to_string(w);
    ASSERT_EQ(0, mkdir(home_.path("data/in/w" + n).c_str(), 0700));
    ASSERT_EQ(0, mkdir(home_.path("data/out/w" + n).c_str(), 0700));
    std::string map = "maps/shared.qmc";
    if (c.runChild) {
      // The child's input is the watch's own text: what a run gets back shows whose it read.
      const std::string seed = home_.path(join({"data/seed", n, ".txt"}));
      writeFile(seed, seedOf(w));
      writeMap(join({"mom", n, ".qmc"}), join({"map mom", n, "\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                                               "copy 1 1\nexit RUN kid.qmc \"-IF1 ", seed, " -OE1\" out=1\n"}));
      map = "maps/mom" + n + ".qmc";
    }
    system += "watch w" + n + "\n  map " + map + "\n  maxinstances 4\n  input file ../data/in/w" + n +
              "/*.txt trigger=1 delete=delete\n  output file ../data/out/w" + n + "/*.txt\n";
  }
  ASSERT_NO_FATAL_FAILURE(startWith(system, "[Launcher]\nMaxThreads=8\nLauncherLog=CSEW=launcher.txt\n"));
  for (int i = 0; i < c.files; ++i)
    for (int w = 0; w < c.watches; ++w) {
      const std::string name = join({"w", std::to_string(w), "f", std::to_string(i)});
      drop(join({"data/in/w", std::to_string(w), "/", name, ".txt"}), contentOf(name, i));
    }
  auto inputsLeft = [&] {
    size_t n = 0;
    for (int w = 0; w < c.watches; ++w) n += listDirectory(home_.path("data/in/w" + std::to_string(w))).size();
    return n;
  };
  ASSERT_TRUE(pollUntil([&] { return inputsLeft() == 0; }, 240)) << inputsLeft() << " inputs left\n" << diagnostics();
  ASSERT_NO_FATAL_FAILURE(stop());
  int wrong = 0;
  for (int w = 0; w < c.watches; ++w)
    for (int i = 0; i < c.files; ++i) {
      const std::string name = join({"w", std::to_string(w), "f", std::to_string(i)});
      const std::string out = readFile(home_.path(join({"data/out/w", std::to_string(w), "/", name, ".txt"})));
      // A RUN child's return data: its code, then its echoed output.
      const std::string want = join({contentOf(name, i), c.runChild ? "0" : "", c.runChild ? seedOf(w) : ""});
      if (out != want && ++wrong <= 3)
        ADD_FAILURE() << name << ": " << out.size() << " bytes starting " << out.substr(0, 40);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(countOf(report(), "MAP ERROR"), 0u) << report();
  // Work files under names of a run's own are removed at its end; the plain ones stay for the map.
  for (const auto &f : listDirectory(home_.path("maps")))
    EXPECT_TRUE(f.compare(0, 4, "Gal_") != 0 && f.compare(0, 4, "Run_") != 0) << f;
}

INSTANTIATE_TEST_SUITE_P(Roads, SharedMap,
                         ::testing::Values(SharedMapCase{"TwoWatchesOfOneMap", 2, 200, false},
                                           SharedMapCase{"FourWatchesRunningOneChild", 4, 100, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs of one watch that overlap (unique work files) and append to one audit log: every run's
// document is in the log whole, one after another, and no run fails for the log being in use.
struct AppendCase {
  const char *name;
  const char *options; // beyond audit=1 auditappend=1 auditsummary=1 and the path
  bool fileLocking;    // LVX_FILE_LOCKING=TRUE: the audit file is opened under the process-wide file locks
};
void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.name; }

class AuditAppend : public Overlap, public ::testing::WithParamInterface<AppendCase> {
protected:
  void TearDown() override {
    Overlap::TearDown();
    unsetenv("LVX_FILE_LOCKING");
  }
};

TEST_P(AuditAppend, KeepsEveryRunsDocumentWholeAndInOnePiece) {
  const AppendCase &c = GetParam();
  if (c.fileLocking) setenv("LVX_FILE_LOCKING", "TRUE", 1);
  const int kFiles = 150;
  const std::string log = home_.path("data/audit.log");
  writeMap("copy.qmc", "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
  ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n  maxinstances 8\n"
                                    "  option workfiles=unique audit=1 auditappend=1 auditsummary=1 " +
                                        std::string(c.options) + " auditpath=\"" + log + "\"\n" +
                                        "  input file ../data/in/*.txt trigger=1 delete=delete\n"
                                        "  output file ../data/out/*.txt\n",
                                    "[Launcher]\nMaxThreads=8\nLauncherLog=CSEW=launcher.txt\n"));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = join({"f", std::to_string(i)});
    drop(join({"data/in/", name, ".txt"}), contentOf(name, i));
  }
  ASSERT_TRUE(pollUntil([&] { return listDirectory(home_.path("data/in")).empty(); }, 240))
      << listDirectory(home_.path("data/in")).size() << " inputs left\n" << diagnostics();
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(countOf(report(), "MAP ERROR"), 0u) << report();
  EXPECT_EQ(listDirectory(home_.path("data/out")).size(), static_cast<size_t>(kFiles));

  const std::string text = readFile(log);
  EXPECT_EQ(countOf(text, "<MapAudit "), static_cast<size_t>(kFiles));
  EXPECT_EQ(countOf(text, "<ExecutionSummary "), static_cast<size_t>(kFiles));
  EXPECT_EQ(countOf(text, "</MapAudit>"), static_cast<size_t>(kFiles));
  // The documents one after another under one root are well-formed only when none was cut into.
  const std::string wrapped = home_.home() + "/../wrapped.xml";
  writeFile(wrapped, "<Audits>" + text + "</Audits>");
  if (std::system(("xmllint --noout '" + wrapped + "' >/dev/null 2>&1").c_str()) != 0) {
    ADD_FAILURE() << "the audit log is not a series of well-formed documents; xmllint says:";
    (void)std::system(("xmllint --noout '" + wrapped + "' 2>&1 | head -5").c_str());
  }
  // Each run's document starts where the one before it ended.
  size_t at = 0;
  for (int i = 0; i < kFiles && at != std::string::npos; ++i) {
    EXPECT_EQ(text.compare(at, 10, "<MapAudit "), 0) << "document " << i << " at byte " << at;
    at = text.find("\n</MapAudit>\n", at);
    if (at != std::string::npos) at += 13;
  }
  EXPECT_EQ(at, text.size());
  for (const auto &f : listDirectory(home_.path("data"))) EXPECT_EQ(f.find(".log.tmp"), std::string::npos) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AuditAppend,
    ::testing::Values(AppendCase{"Direct", "", false},
                      // A section written only on error makes the audit conditional: it goes through
                      // a temporary file that is added to the log at the end.
                      AppendCase{"Conditional", "auditmapsettings=2", false},
                      AppendCase{"DirectWithFileLocking", "", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A map that RUNs itself, or RUN rules that form a cycle, end at the nesting limit with the rule's
// code and text instead of overflowing the thread's stack; the launcher runs on.
struct RecursionCase {
  const char *name;
  const char *maps[2][2]; // file, text
};
void PrintTo(const RecursionCase &c, std::ostream *os) { *os << c.name; }

class RunRecursion : public Overlap, public ::testing::WithParamInterface<RecursionCase> {};

TEST_P(RunRecursion, FailsTheRunWithTheNestingText) {
  const RecursionCase &c = GetParam();
  for (const auto &m : c.maps)
    if (m[0] != nullptr) writeMap(m[0], m[1]);
  // What the RUN children read; the watch hands the top run its trigger file instead.
  writeFile(home_.path("maps/seed.txt"), "seed");
  ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch top\n  map maps/" + std::string(c.maps[0][0]) +
                                        "\n  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n",
                                    "[Launcher]\nLauncherLog=CSEW=launcher.txt\n"));
  drop("data/in/a.txt", "a");
  ASSERT_TRUE(pollUntil([&] { return countOf(report(), "MAP ERROR") == 1; }, 60)) << report() << diagnostics();
  EXPECT_TRUE(home_.running());
  // Every level fails in turn: the deepest with the limit's text, which reaches the top as its detail.
  EXPECT_NE(report().find("nested too deep"), std::string::npos) << report();
  drop("data/in/b.txt", "b");
  EXPECT_TRUE(pollUntil([&] { return countOf(report(), "MAP ERROR") == 2; }, 60)) << report();
  ASSERT_NO_FATAL_FAILURE(stop());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RunRecursion,
    ::testing::Values(
        RecursionCase{"AMapThatRunsItself",
                      {{"self.qmc", "map self\ninput 1 file seed.txt\noutput 1 file ../data/out/x.txt\n"
                                    "copy 1 1\nexit RUN self.qmc \"\"\n"},
                       {nullptr, nullptr}}},
        RecursionCase{"TwoMapsThatRunEachOther",
                      {{"ping.qmc", "map ping\ninput 1 file seed.txt\noutput 1 file ../data/out/x.txt\n"
                                    "copy 1 1\nexit RUN pong.qmc \"\"\n"},
                       {"pong.qmc", "map pong\ninput 1 file seed.txt\noutput 1 file ../data/out/x.txt\n"
                                    "copy 1 1\nexit RUN ping.qmc \"\"\n"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The unique work files of a launcher of this home that was killed are removed when the next one
// starts: in the map's directory and in a watch's own work directory; no other file is touched.
TEST_F(Overlap, UniqueWorkFilesOfADeadLauncherAreRemovedAtStart) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string tag = std::to_string(dead) + std::to_string(static_cast<long>(time(nullptr)));
  const std::string other = std::to_string(getpid()) + std::to_string(static_cast<long>(time(nullptr)));
  writeFile(home_.path(".launcherPID"), std::to_string(dead) + std::string(1, '\0'));
  ASSERT_EQ(0, mkdir(home_.path("data/scratch").c_str(), 0700));
  const std::set<std::string> leftovers = {
      "maps/Gal_copy_" + tag + "_3.I01", "maps/Gal_copy_" + tag + "_3.O01", "maps/Run_kid_" + tag + "_12.O0A",
      "data/scratch/Gal_work_" + tag + "_4.I01", "data/scratch/Gal_work_" + tag + "_4.O99"};
  const std::set<std::string> kept = {
      "maps/copy.I01",                        // a plain work file: the map's next run reuses it
      "maps/Gal_copy_" + other + "_3.O01",    // another process's run
      "maps/Gal_copy_" + tag + "_3.log",      // a unique audit log
      "maps/Gal_copy_" + tag + "_3.I01.bak",  // not a work file's name
      "data/scratch/Gal_work_" + tag + "_x.O01"};
  for (const auto &f : leftovers) writeFile(home_.path(f), "old");
  for (const auto &f : kept) writeFile(home_.path(f), "keep");
  writeMap("copy.qmc", "map copy\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
  writeMap("work.qmc", "map work\ninput 1 file ../data/in2/x.txt\noutput 1 file ../data/out/x.txt\ncopy 1 1\n");
  ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch copy\n  map maps/copy.qmc\n  option workfiles=unique\n"
                                    "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n"
                                    "watch work\n  map maps/work.qmc\n  option workfiles=unique workdir=../data/scratch\n"
                                    "  input file ../data/in2/*.txt trigger=1\n  output file ../data/out/*.txt\n"));
  for (const auto &f : leftovers) EXPECT_FALSE(fileExists(home_.path(f))) << f;
  for (const auto &f : kept) EXPECT_EQ(readFile(home_.path(f)), "keep") << f;
}

}  // namespace
