// The launcher process with the real XML module: a watch whose map carries a schema's type tree
// calls card procedures through the parser binding and runs; a map whose card has no tree fails
// with the module's code and text in its exit block, and the run's failure in the report log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "launcher_home.h"

using lvxtest::LauncherHome;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

constexpr auto &waitUntil = lvxtest::pollUntil;

TEST(XmlModuleLauncher, CardProceduresRunThroughTheBindingAndFailuresReachTheReportLog) {
  LauncherHome home;
  const std::string engineLog = home.home() + "/../engine.log";
  setenv("LVX_ENGINE_LOG", engineLog.c_str(), 1);
  const std::string xsd = std::string(LVX_SOURCE_DIR) + "/tests/xmlmodule/fixtures/order.xsd";
  writeFile(home.path("maps/xml.qmc"), "map xml\nschema " + xsd + " {urn:shop}order\n"
                                       "input 1 file ../data/in/x.xml\noutput 1 file ../data/out/x.xml\n"
                                       "exit PARSER \"\" in=1 row=4\nexit PARSER \"\" in=1 row=6\ncopy 1 1\n");
  writeFile(home.path("maps/notree.qmc"), "map notree\ninput 1 file ../data/in/x.bad\noutput 1 file ../data/out/x.bad\n"
                                          "exit PARSER \"\" in=1 row=4\ncopy 1 1\n");
  home.writeIni("[Launcher]\nLauncherLog=CEHSW=launcher.txt\n");
  home.writeSystem("test",
                   "system s\n"
                   "watch xml\n  map maps/xml.qmc\n  input file ../data/in/*.xml trigger=1\n  output file ../data/out/*.xml\n"
                   "watch notree\n  map maps/notree.qmc\n  input file ../data/in/*.bad trigger=1\n"
                   "  output file ../data/out/*.bad\n");
  home.start();
  ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << readFile(home.debugLog());

  const std::string doc = "<order xmlns=\"urn:shop\" id=\"1\"/>";
  auto drop = [&](const std::string& name) {
    const std::string staged = home.home() + "/../staged.tmp";
    writeFile(staged, doc);
    ASSERT_EQ(rename(staged.c_str(), home.path("data/in/" + name).c_str()), 0);
  };
  drop("a.xml");
  EXPECT_TRUE(waitUntil([&] { return readFile(home.path("data/out/a.xml")) == doc; }, 30)) << readFile(engineLog);
  drop("b.xml");
  EXPECT_TRUE(waitUntil([&] { return readFile(home.path("data/out/b.xml")) == doc; }, 30)) << readFile(engineLog);
  drop("c.bad");
  const std::string log = home.path("launcher.txt");
  EXPECT_TRUE(waitUntil([&] { return readFile(log).find("Component: notree\nMap: ") != std::string::npos &&
                                     readFile(log).find("Return code: 30") != std::string::npos; }, 30))
      << readFile(log);

  home.signal(SIGUSR1);
  EXPECT_EQ(home.wait(60), 0);
  unsetenv("LVX_ENGINE_LOG");
  const std::string calls = readFile(engineLog);
  size_t ok = 0, ends = 0;
  for (size_t p = 0; (p = calls.find("exit done code=8 answer=1 lRC=0 message=", p)) != std::string::npos; ++p) ++ok;
  for (size_t p = 0; (p = calls.find("(end of instance)", p)) != std::string::npos; ++p) ++ends;
  EXPECT_EQ(ok, 4u) << calls;      // two runs, two card procedures each
  EXPECT_EQ(ends, 6u) << calls;    // each of the three runs ended its instance (call and answer lines)
  // The failing card's code and text as the module wrote them into the exit block.
  EXPECT_NE(calls.find("lRC=-13 message=\"XMLParser: Input type contains errors.\""), std::string::npos) << calls;
  EXPECT_EQ(readFile(home.path("data/out/c.bad")), "");  // the failed run wrote nothing
}

}  // namespace
