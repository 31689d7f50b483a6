// The parser run log: a map's `parserlog` statement makes every validation of an XML input card
// write it, through the real module loaded by name; xmllint (which we did not write) must take
// the file as well-formed XML.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/xmlmodule/card_rows_engine_test.h"

using lvx::testing::TestIoTable;
using lvx::testing::CardRowsExit;

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(LVX_SOURCE_DIR) + "/tests/xmlmodule/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Case {
  const char* what;
  const char* statement;  // the map's parserlog line, or empty
  const char* logName;    // the run log expected beside the map, or empty for none
};

class ParserRunLog : public CardRowsEngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ParserRunLog, IsWrittenOnlyWhenTheMapAsksAndNamedAsItSays) {
  const Case& c = GetParam();
  WriteFile("order.xsd", Fixture("order.xsd"));
  WriteFile("party.xsd", Fixture("party.xsd"));
  // The document arrives under another name than the map's card text, as a trigger hands it over.
  WriteFile("arrived.xml",
            "<order xmlns='urn:shop' xmlns:p='urn:party' id='7'><p:customer><p:name>Ann</p:name></p:customer>"
            "<line qty='2'><item>pen</item></line></order>");
  const std::string map = std::string("map pl\nschema order.xsd {urn:shop}order\n") + c.statement +
                          "\ninput 1 file in.xml schema=" + Path("order.xsd") +
                          "\noutput 1 file out.txt\nexit PARSER \"\" in=1 row=1\ncopy 1 1\n";
  TestIoTable loader;
  GalvMap* h = Load(Map(map, "pl.qmc"), loader, nullptr, CardRowsExit);
  ASSERT_NE(h, nullptr);
  uint16_t count = 0, err = 0;
  CARDINFO* cards = GetCardInfo(Path("pl.qmc").c_str(), &count, loader.table(), nullptr, &err);
  ASSERT_NE(cards, nullptr);
  snprintf(cards[0].szCardText, sizeof cards[0].szCardText, "%s", Path("arrived.xml").c_str());
  TestIoTable io;
  io.workInMemory = true;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(h, cards, count, nullptr, -1, io.table(), &out, nullptr), 0);
  free(out.pData);
  free(cards);
  UnLoadGalvMap(h, loader.table());

  for (const char* name : {"pl_log.xml", "other_log.xml", "cvlParserLog_log.xml"})
    if (c.logName[0] == '\0' || name != std::string(c.logName)) {
      EXPECT_FALSE(Exists(name)) << name;
    }
  if (c.logName[0] == '\0') return;
  ASSERT_TRUE(Exists(c.logName));
  const std::string log = ReadFile(c.logName);
  EXPECT_NE(log.find("<XMLRunLog"), std::string::npos) << log;
  EXPECT_NE(log.find("<Card Name=\"Input1\">"), std::string::npos) << log;
  EXPECT_NE(log.find("<InputName size=\"" + std::to_string(ReadFile("arrived.xml").size()) + "\" BaseOffset=\"0\">" +
                     Path("arrived.xml") + "</InputName>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("</XMLRunLog>"), std::string::npos) << log;
  const std::string check = "xmllint --noout '" + Path(c.logName) + "' 2>&1";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << said << log;
}

INSTANTIATE_TEST_SUITE_P(Statements, ParserRunLog,
                         ::testing::Values(Case{"NoStatement", "", ""}, Case{"BesideTheMap", "parserlog", "pl_log.xml"},
                                           Case{"NamedFile", "parserlog other.xml", "other_log.xml"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
