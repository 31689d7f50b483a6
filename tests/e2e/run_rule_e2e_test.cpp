// RUN rules of maps running under the launcher: a child that runs a grandchild, the cache of
// loaded maps across triggers, and several watches issuing RUN rules at the same time.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::LauncherHome;
using lvxtest::fileExists;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

constexpr auto &waitUntil = lvxtest::pollUntil;

int countLines(const std::string &text, const std::string &needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

size_t countFiles(const std::string &dir) {
  size_t n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class RunRule : public lvxtest::LauncherRunTest {};

// The watch's map runs a child, which runs a grandchild: every one writes its own output and
// hands its echoed output up.
TEST_F(RunRule, AChildThatRunsAGrandchildProducesAllThreeOutputs) {
  writeMap("grand.qmc", "map grand\ninput 1 file gin.txt\noutput 1 echo x\noutput 2 file ../data/out/grand.txt\n"
                        "transform 1 1 upper\ncopy 1 2\n");
  writeFile(home_.path("maps/gin.txt"), "grand");
  writeMap("child.qmc", "map child\ninput 1 file cin.txt\noutput 1 file ../data/out/child.txt\noutput 2 echo x\n"
                        "copy 1 1\nexit RUN grand.qmc \"-OE1\" out=1\nwrite 2 C\n");
  writeFile(home_.path("maps/cin.txt"), "child:");
  writeMap("parent.qmc", "map parent\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                         "copy 1 1\nexit RUN child.qmc \"-OE2\" out=1\n");
  ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch parent\n  map maps/parent.qmc\n"
                                    "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n",
                                    "[Launcher]\n"));
  drop("data/in/t.txt", "parent:");
  ASSERT_TRUE(waitForContent("data/out/t.txt", "parent:0C")) << readFile(home_.path("data/out/t.txt")) << diagnostics();
  EXPECT_EQ("child:0GRAND", readFile(home_.path("data/out/child.txt")));
  EXPECT_EQ("grand", readFile(home_.path("data/out/grand.txt")));
}

// A child whose text is wrong fails the parent's run; the report log names the child, the line and
// the reason.
TEST_F(RunRule, AChildWithAWrongTextIsNamedWithTheEnginesLineAndReason) {
  writeMap("child.qmc", "map child\ninput 1 file cin.txt\noutput 1 echo x\ntransfrom 1 1 upper\n");
  writeMap("parent.qmc", "map parent\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                         "copy 1 1\nexit RUN child.qmc \"-OE1\" out=1\n");
  ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch parent\n  map maps/parent.qmc\n"
                                    "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n",
                                    "[Launcher]\nLauncherLog=E=launcher.txt\n"));
  drop("data/in/t.txt", "parent:");
  const std::string expected =
      "Cause: The map " + home_.path("maps/child.qmc") + " cannot be loaded: line 4: unknown statement transfrom";
  EXPECT_TRUE(waitUntil([&] { return readFile(home_.path("launcher.txt")).find(expected) != std::string::npos; }, 30))
      << readFile(home_.path("launcher.txt")) << diagnostics();
}

// With the cache on, the second trigger's RUN borrows the child loaded by the first.
TEST_F(RunRule, TheCacheLoadsTheChildOnceForTwoTriggers) {
  writeMap("kid.qmc", "map kid\ninput 1 file kin.txt\noutput 1 echo x\ntransform 1 1 upper\n");
  writeFile(home_.path("maps/kin.txt"), "kid");
  writeMap("mom.qmc", "map mom\ninput 1 file ../data/in/x.txt\noutput 1 file ../data/out/x.txt\n"
                      "copy 1 1\nexit RUN kid.qmc \"-OE1\" out=1\n");
  ASSERT_NO_FATAL_FAILURE(startWith("system s\nwatch mom\n  map maps/mom.qmc\n  maxinstances 1\n"
                                    "  input file ../data/in/*.txt trigger=1\n  output file ../data/out/*.txt\n",
                                    "[Launcher]\nRunMapCacheMaxNum=10\n"));
  drop("data/in/a.txt", "a:");
  ASSERT_TRUE(waitForContent("data/out/a.txt", "a:0KID")) << diagnostics();
  drop("data/in/b.txt", "b:");
  ASSERT_TRUE(waitForContent("data/out/b.txt", "b:0KID")) << diagnostics();
  const std::string kid = home_.path("maps/kid.qmc");
  const std::string engine = readFile(engineLog_);
  EXPECT_EQ(1, countLines(engine, "LoadGalvMap path=\"" + kid + "\"")) << engine;
  const std::string debug = readFile(home_.debugLog());
  EXPECT_EQ(1, countLines(debug, "GETMAPTABLE OUT NEW=")) << debug;
  EXPECT_GE(countLines(debug, "GETMAPTABLE OUT FOUND="), 1) << debug;
}

// Four watches run RUN rules at the same time, each with its own child and options: every
// output is right and only the child given -AE writes an audit.
TEST_F(RunRule, FourWatchesRunningRunRulesAtOnceKeepTheirOwnOptions) {
  const int kWatches = 4, kTriggers = 200;
  std::string system = "system s\n";
  for (int w = 0; w < kWatches; ++w) {
    const std::string n = std::to_string(w);
    ASSERT_EQ(0, mkdir(home_.path("data/in/w" + n).c_str(), 0700));
    ASSERT_EQ(0, mkdir(home_.path("data/out/w" + n).c_str(), 0700));
    writeMap("kid" + n + ".qmc", "map kid" + n + "\ninput 1 file kin.txt\noutput 1 echo x\ncopy 1 1\nwrite 1 -" + n +
                                     "\n");
    // Watch 0's child audits into its own log; the others run theirs without options.
    const std::string options = w == 0 ? "-AE=" + home_.path("data/kid0.log") + " -OE1" : "-OE1";
    writeMap("mom" + n + ".qmc", "map mom" + n + "\ninput 1 file ../data/in/w" + n + "/x.txt\noutput 1 file ../data/out/w" +
                                     n + "/x.txt\ncopy 1 1\nexit RUN kid" + n + ".qmc \"" + options + "\" out=1\n");
    system += "watch mom" + n + "\n  map maps/mom" + n + ".qmc\n  maxinstances 4\n  input file ../data/in/w" + n +
              "/*.txt trigger=1\n  output file ../data/out/w" + n + "/*.txt\n";
  }
  writeFile(home_.path("maps/kin.txt"), "kid");
  ASSERT_NO_FATAL_FAILURE(startWith(system, "[Launcher]\nRunMapCacheMaxNum=10\n"));
  for (int t = 0; t < kTriggers; ++t)
    for (int w = 0; w < kWatches; ++w)
      drop("data/in/w" + std::to_string(w) + "/f" + std::to_string(t) + ".txt", std::to_string(t) + ":");
  for (int w = 0; w < kWatches; ++w) {
    const std::string out = home_.path("data/out/w" + std::to_string(w));
    ASSERT_TRUE(waitUntil([&] { return countFiles(out) == static_cast<size_t>(kTriggers); }, 120))
        << "watch " << w << ": " << countFiles(out) << " outputs\n" << diagnostics();
  }
  auto wrongOutputs = [&](bool report) {
    int wrong = 0;
    for (int w = 0; w < kWatches; ++w) {
      for (int t = 0; t < kTriggers; ++t) {
        const std::string rel = "data/out/w" + std::to_string(w) + "/f" + std::to_string(t) + ".txt";
        const std::string want = std::to_string(t) + ":0kid-" + std::to_string(w);
        if (readFile(home_.path(rel)) != want && ++wrong < 5 && report)
          ADD_FAILURE() << rel << ": " << readFile(home_.path(rel)) << " (want " << want << ")";
      }
    }
    return wrong;
  };
  // The last outputs may still be being written when they appear.
  waitUntil([&] { return wrongOutputs(false) == 0; }, 60);
  const int wrong = wrongOutputs(true);
  EXPECT_EQ(0, wrong);
  EXPECT_TRUE(fileExists(home_.path("data/kid0.log")));
  for (int w = 1; w < kWatches; ++w) EXPECT_FALSE(fileExists(home_.path("maps/kid" + std::to_string(w) + ".log"))) << w;
  EXPECT_FALSE(fileExists(home_.path("data/kid1.log")));
}

}  // namespace
