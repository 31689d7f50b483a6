// The launcher process with the real XML module writing an XML output card: the map's output
// step walks the card's objects through the parser binding's group and item procedures; the
// card that lands is checked byte for byte and read by xmllint. A watch whose map copies an XML
// input card to an XML output card through the schema's tree gives back an equivalent document.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "launcher_home.h"
#include "launcher_run_test.h"

using lvxtest::LauncherHome;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

constexpr auto &waitUntil = lvxtest::pollUntil;

// xmllint's canonical form of a file ("" when it does not read it), without whitespace-only text
// between tags: the object model keeps no text of types without mixed content, and the output
// road puts a line end after every tag.
std::string canonical(const std::string& path) {
  FILE* p = popen(("xmllint --c14n '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return std::string();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::string();
  return std::regex_replace(out, std::regex(">[ \t\n]+<"), "><");
}

// Starts a launcher whose watch writes an XML output card of the tree from the objects.
void StartOutputWatch(LauncherHome& home, const std::string& types, const std::string& objects) {
  writeFile(home.path("maps/order.types"), types);
  writeFile(home.path("maps/out.qmc"), "map out\ntypes order.types\n"
                                       "input 1 file ../data/in/x.go\noutput 1 file ../data/out/x.xml\n"
                                       "xmlout 1 \"" + objects + "\"\n");
  home.writeIni("[Launcher]\nLauncherLog=CEHSW=launcher.txt\n");
  home.writeSystem("test",
                   "system s\n"
                   "watch out\n  map maps/out.qmc\n  input file ../data/in/*.go trigger=1\n  output file ../data/out/*.xml\n");
  home.start();
  ASSERT_TRUE(home.waitForPort(home.statusPort(), 30)) << readFile(home.debugLog());
}

TEST(XmlOutputLauncher, AnOutputCardIsWrittenThroughTheModule) {
  LauncherHome home;
  StartOutputWatch(home,
                   "type document Doc members=Decl,Order charset=12\n"
                   "type 270 Decl members=Version\n"
                   "type attribute Version xml=version\n"
                   "type element Order xml=order members=Id,Item\n"
                   "type attribute Id xml=id\n"
                   "type element Item xml=item\n"
                   "root Doc\n",
                   "Decl{Version=1.0} Order{Id=7 Item=a%3Cb Item=%22c%22}");
  if (::testing::Test::HasFatalFailure()) return;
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

// A declared encoding that nothing writes fails the run: the report log names it under the code.
TEST(XmlOutputLauncher, AnEncodingNoTranscoderWritesFailsTheRunNamingIt) {
  LauncherHome home;
  StartOutputWatch(home,
                   "type document Doc members=Decl,Order charset=12\n"
                   "type 270 Decl members=Version,Encoding\n"
                   "type attribute Version xml=version\n"
                   "type encoding Encoding xml=encoding\n"
                   "type element Order xml=order\n"
                   "root Doc\n",
                   "Decl{Version=1.0 Encoding=FOO-BAR} Order=1");
  if (::testing::Test::HasFatalFailure()) return;
  const std::string staged = home.home() + "/../staged.tmp";
  writeFile(staged, "go");
  ASSERT_EQ(rename(staged.c_str(), home.path("data/in/a.go").c_str()), 0);
  auto report = [&] { return readFile(home.path("launcher.txt")); };
  ASSERT_TRUE(waitUntil([&] { return report().find("Return code: 30") != std::string::npos; }, 30)) << report();
  const std::string section = report().substr(report().find("Return code: 30"));
  EXPECT_NE(section.find("Detail:\n    XMLParser: Input type contains errors.\n    XML output: no transcoder for the "
                         "encoding the XML declaration names, \"FOO-BAR\""),
            std::string::npos)
      << section;
  home.signal(SIGUSR1);
  EXPECT_EQ(home.wait(60), 0);
}

class XmlCopyLauncher : public lvxtest::LauncherRunTest {};

TEST_F(XmlCopyLauncher, AnXmlInputCardIsWrittenBackThroughTheTree) {
  std::ifstream xsd("/usr/share/doc/libxerces-c-dev/examples/data/personal.xsd", std::ios::binary);
  std::stringstream schema;
  schema << xsd.rdbuf();
  writeMap("personal.xsd", schema.str());
  writeMap("copy.qmc", "map copy\nschema personal.xsd personnel document\n"
                       "input 1 file ../data/in/x.xml schema=personal.xsd\noutput 1 file ../data/out/x.xml\n"
                       "exit PARSER \"\" in=1 row=1\nxmlcopy 1 1\n");
  startWith("system s\nwatch copy\n  map maps/copy.qmc\n"
            "  input file ../data/in/*.xml trigger=1\n  output file ../data/out/*.xml\n");
  const std::string doc =
      "<?xml version='1.0' encoding='ISO-8859-1'?>\n"
      "<personnel>\n <person id='a.1' note='caf\xE9 &amp; &quot;cr\xE8me&quot;'>\n"
      "  <name><family>M\xFCller &lt;&#xE9;&gt;</family><given>J\xFCrgen</given></name>\n"
      "  <email>a@example.org</email><email>b@example.org</email><link manager='a.1'/>\n </person>\n"
      " <person id='b.1'><name><family>B</family><given>C</given></name></person>\n</personnel>\n";
  const std::string kept = home_.home() + "/../expected.xml";
  lvxtest::writeFile(kept, doc);
  drop("data/in/a.xml", doc);
  const std::string out = home_.path("data/out/a.xml");
  const std::string want = canonical(kept);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(waitUntil([&] { return canonical(out) == want; }, 30))
      << lvxtest::readFile(out) << "\nwant " << want << "\n" << diagnostics();
}

}  // namespace
