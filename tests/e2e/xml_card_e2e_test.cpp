// Whole-process runs of a watch whose input card is XML with a schema: the launcher loads the XML
// parser module for the map's parser exit, the map's object listing shows what the module handed
// to the engine (types and offsets), an invalid document fails the run with the module's detail in
// the report log and the audit log, and a valid one with a warning runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "launcher_home.h"

using lvxtest::LauncherHome;
using lvxtest::fileExists;
using lvxtest::readFile;
using lvxtest::writeFile;

namespace {

constexpr auto &waitUntil = lvxtest::pollUntil;

const char kSchema[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='r'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='i' type='xs:int' maxOccurs='unbounded'/>\n"
    " </xs:sequence><xs:attribute name='id' type='xs:string'/></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

class XmlCardRun : public ::testing::Test {
protected:
    void SetUp() override {
        engineLog_ = home_.home() + "/../engine.log";
        setenv("LVX_ENGINE_LOG", engineLog_.c_str(), 1);
        writeFile(home_.path("maps/ints.xsd"), kSchema);
        writeFile(home_.path("maps/xml.qmc"),
                  "map xml\n"
                  "schema ints.xsd r\n"
                  "input 1 file ../data/in/x.xml schema=ints.xsd\n"
                  "output 1 file ../data/out/x.txt\n"
                  "exit PARSER \"\" in=1 row=1\n"
                  "objects 1\n");
        home_.writeIni("[Launcher]\nLauncherLog=CEHSW=launcher.txt\n");
        home_.writeSystem("test", "system s\nwatch xml\n  map maps/xml.qmc\n  option audit=1 auditsummary=1\n"
                                  "  input file ../data/in/*.xml trigger=1\n  output file ../data/out/*.txt\n");
        home_.start();
        ASSERT_TRUE(home_.waitForPort(home_.statusPort(), 30)) << readFile(home_.debugLog());
    }
    void TearDown() override {
        if (home_.running()) {
            home_.signal(SIGUSR1);
            EXPECT_EQ(home_.wait(60), 0);
        }
        unsetenv("LVX_ENGINE_LOG");
    }
    void drop(const std::string &name, const std::string &content) {
        const std::string staged = home_.home() + "/../staged.tmp";
        writeFile(staged, content);
        ASSERT_EQ(rename(staged.c_str(), home_.path("data/in/" + name).c_str()), 0);
    }
    std::string report() { return readFile(home_.path("launcher.txt")); }

    LauncherHome home_;
    std::string engineLog_;
};

TEST_F(XmlCardRun, AValidDocumentsObjectsAndOffsetsReachTheMap) {
    drop("a.xml", "<r id='x1'><i>7</i><i>42</i></r>");
    ASSERT_TRUE(waitUntil([&] { return fileExists(home_.path("data/out/a.txt")); }, 30)) << report();
    const std::string listing = readFile(home_.path("data/out/a.txt"));
    // The document element is the card's root type; each i begins after its start tag.
    EXPECT_EQ(listing.find("begin type=1 name=r start=0 present=1"), 0u) << listing;
    EXPECT_NE(listing.find("name=i start=14 present=1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("name=i start=22 present=1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("length=2 flag=1"), std::string::npos) << listing;  // "42"
}

// The parser exit fails the run (30); the module's code and status reach the engine, its detail
// text is the run's detail, which the audit log keeps and the report log's run section shows
// under the return code.
TEST_F(XmlCardRun, AnInvalidDocumentFailsTheRunWithTheModulesDetail) {
    drop("b.xml", "<r><i>seven</i></r>");
    ASSERT_TRUE(waitUntil([&] { return report().find("Return code: 30") != std::string::npos; }, 30)) << report();
    const std::string section = report().substr(report().find("Return code: 30"));
    const std::string detail = "Detail:\n"
                               "    Error (-1), \"XMLParser: Error(s) occurred.\"\n"
                               "    SAXParseException, Error [line: 1 column: 16] value 'seven' does not match";
    EXPECT_EQ(section.find(detail), section.find('\n') + 1) << section;
    EXPECT_LT(section.find(detail), section.find("Input 1: ")) << section;
    const std::string engine = readFile(engineLog_);
    EXPECT_NE(engine.find("exit done code=8 answer=0 lRC=-1 message=\"XMLParser: Input XML data is invalid.\""),
              std::string::npos)
        << engine;
    ASSERT_TRUE(waitUntil([&] { return readFile(home_.path("maps/xml.log")).find("</MapAudit>") != std::string::npos; }, 30));
    const std::string audit = readFile(home_.path("maps/xml.log"));
    EXPECT_NE(audit.find("Error (-1), \"XMLParser: Error(s) occurred.\"\nSAXParseException, Error [line: 1 column: 16] "
                         "value 'seven' does not match"),
              std::string::npos)
        << audit;
}

TEST_F(XmlCardRun, AValidDocumentWithAWarningRuns) {
    drop("c.xml", "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'"
                  " xsi:schemaLocation='urn:other http://127.0.0.1:9/o.xsd'><i>1</i></r>");
    ASSERT_TRUE(waitUntil([&] { return fileExists(home_.path("data/out/c.txt")); }, 30)) << report();
    EXPECT_NE(readFile(home_.path("data/out/c.txt")).find("name=i start="), std::string::npos);
    EXPECT_EQ(report().find("Return code: 30"), std::string::npos) << report();
}

}  // namespace
