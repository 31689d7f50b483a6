// The launcher process with the real XML module writing an XML output card: the map's output
// step walks the card's objects through the parser binding's group and item procedures; the
// card that lands is checked byte for byte and read by xmllint.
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

TEST(XmlOutputLauncher, AnOutputCardIsWrittenThroughTheModule) {
  LauncherHome home;
  writeFile(home.path("maps/order.types"),
            "type document Doc members=Decl,Order charset=12\n"
            "type 270 Decl members=Version\n"
            "type attribute Version xml=version\n"
            "type element Order xml=order members=Id,Item\n"
            "type attribute Id xml=id\n"
            "type element Item xml=item\n"
            "root Doc\n");
  writeFile(home.path("maps/out.qmc"), "map out\ntypes order.types\n"
                                       "input 1 file ../data/in/x.go\noutput 1 file ../data/out/x.xml\n"
                                       "xmlout 1 \"Decl{Version=1.0} Order{Id=7 Item=a%3Cb Item=%22c%22}\"\n");
  home.writeIni("[Launcher]\nLauncherLog=CEHSW=launcher.txt\n");
  home.writeSystem("test",
                   "system s\n"
                   "watch out\n  map maps/out.qmc\n  input file ../data/in/*.go trigger=1\n  output file ../data/out/*.xml\n");
  home.start();
  ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << readFile(home.debugLog());
  auto drop = [&](const std::string& name) {
    const std::string staged = home.home() + "/../staged.tmp";
    writeFile(staged, "go");
    ASSERT_EQ(rename(staged.c_str(), home.path("data/in/" + name).c_str()), 0);
  };
  const std::string want =
      "<?xml version=\"1.0\"?>\n<order id=\"7\">\n<item>a&lt;b</item>\n<item>&quot;c&quot;</item>\n</order>\n";
  drop("a.go");
  const std::string out = home.path("data/out/a.xml");
  EXPECT_TRUE(waitUntil([&] { return readFile(out) == want; }, 30)) << readFile(out);
  FILE* lint = popen(("xmllint --noout " + out + " 2>&1").c_str(), "r");
  ASSERT_NE(lint, nullptr);
  char buf[512] = {0};
  const size_t n = fread(buf, 1, sizeof buf - 1, lint);
  EXPECT_EQ(pclose(lint), 0) << std::string(buf, n);

  home.signal(SIGUSR1);
  EXPECT_EQ(home.wait(60), 0);
}

}  // namespace
