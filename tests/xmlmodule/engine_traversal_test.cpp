// The engine stand-in's own output traversal reaches a data service in C through the module
// loaded by name: a map writes an XML output card and then hands the card to the service
// (InitiateOutputTraversal). The engine walks the card's objects; the module forwards its events
// by the kind of the engine's item and adds the card's namespace declarations to the first
// prefixed element, as triples of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/platform/engine/engine_fixture.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/engine_walk_map.h"
#include "tests/xmlmodule/xds_test_service.h"

using lvx::testing::TestIoTable;
using lvx::testing::XmlModule;

namespace {

XmlModule* gModule = nullptr;
tagExternalDataServiceHandler* gService = nullptr;

// The parser exit: the output rows to the module; row 15 hands the card to the service.
int ParserExit(void*, uint16_t code, char*, char*, tagExitParamStruct* b) {
  if (code != 8) return 0;
  if (*static_cast<const uint16_t*>(b->pContext) == 15)
    b->lRC = gModule->InitiateOutputTraversal(b, gService);
  else if (!gModule->RunCardRow(b))
    b->lRC = -1;
  return b->lRC >= 0 ? 1 : 0;
}

class EngineTraversal : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
    gModule = &m;
    memset(&service, 0, sizeof service);
    memset(&block, 0, sizeof block);
    XdsTestSetOutputCallbacks(&block, &service);
    gService = &block;
    WriteFile("t.types", lvx::testing::kWalkTypeTree);
    WriteFile("in.txt", "x");
  }
  void TearDown() override {
    gService = nullptr;
    gModule = nullptr;
    m.TerminateLibrary(nullptr);
    EngineTest::TearDown();
  }
  uint16_t RunMap() {
    TestIoTable loader;
    GalvMap* h = Load(Map(lvx::testing::kWalkMap),
                      loader, nullptr, ParserExit);
    if (!h) return 999;
    TestIoTable io;
    io.workInMemory = true;
    GalvEngineOutput out{};
    const uint16_t rc = RunGalvMap(h, nullptr, 0, nullptr, -1, io.table(), &out, nullptr);
    free(out.pData);
    UnLoadGalvMap(h, loader.table());
    return rc;
  }

  XmlModule m;
  XdsTestService service;
  tagExternalDataServiceHandler block;
};

}  // namespace

TEST_F(EngineTraversal, TheServiceGetsTheCardsObjectsAndTheDeclarationTriples) {
  EXPECT_EQ(RunMap(), 0);
  // The sequence is no element: the module answers the engine 1 and the service never sees it.
  EXPECT_EQ(std::string(service.log),
            "startDocument Doc attr=0 complex=1 level=0 iteration=1\n"
            "startElement p:a uri=urn:x attr=0 complex=1 level=1 iteration=1\n"
            "startElement p attr=2 complex=0 level=2 iteration=1\n"
            "characters urn:x flag=0\n"
            "endElement p attr=2 complex=0 level=2 iteration=1\n"
            "startElement  attr=2 complex=0 level=2 iteration=1\n"
            "characters urn:y flag=0\n"
            "endElement  attr=2 complex=0 level=2 iteration=1\n"
            "startElement id attr=1 complex=0 level=2 iteration=1\n"
            "characters 7 flag=0\n"
            "endElement id attr=1 complex=0 level=2 iteration=1\n"
            "startElement p:b uri=urn:x attr=0 complex=0 level=3 iteration=1\n"
            "characters 1<2 flag=0\n"
            "endElement p:b uri=urn:x attr=0 complex=0 level=3 iteration=1\n"
            "startElement p:b uri=urn:x attr=0 complex=0 level=3 iteration=2\n"
            "characters x flag=0\n"
            "endElement p:b uri=urn:x attr=0 complex=0 level=3 iteration=2\n"
            "startElement c uri=urn:y attr=0 complex=0 level=3 iteration=1\n"
            "characters y flag=0\n"
            "endElement c uri=urn:y attr=0 complex=0 level=3 iteration=1\n"
            "endElement p:a uri=urn:x attr=0 complex=1 level=1 iteration=1\n"
            "endDocument Doc attr=0 complex=1 level=0 iteration=1\n");
  // The card the service was handed is the one the output road wrote.
  EXPECT_EQ(ReadFile("out.xml"),
            "<p:a xmlns:p=\"urn:x\" xmlns=\"urn:y\" id=\"7\">\n<p:b>1&lt;2</p:b>\n<p:b>x</p:b>\n<c>y</c>\n</p:a>\n");
}

TEST_F(EngineTraversal, ANegativeAnswerEndsTheTraversalAndFailsTheExit) {
  service.stopAt = 9;  // the start of id, after the two declaration triples
  EXPECT_EQ(RunMap(), 30);
  EXPECT_EQ(std::string(service.log).find("endElement id"), std::string::npos) << service.log;
  EXPECT_EQ(std::string(service.log).find("endDocument"), std::string::npos) << service.log;
}
