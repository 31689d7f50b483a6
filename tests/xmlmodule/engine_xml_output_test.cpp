// The engine stand-in's XML output road: an output step's objects reach the parser exit as group
// start, item and group end calls on the output card, with the engine's buffers and cells, and
// the parser's move back of the output position writes over what the card already holds.
#include <cstring>
#include <string>
#include <vector>

#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"
#include "tests/platform/engine/engine_fixture.h"

using lvx::testing::TestIoTable;

namespace {

struct Seen {
  std::vector<std::string> calls;
};

// Stands in for the parser module: "[" and "]" for groups, "(value)" for items, and an item of
// type 3 first moves the output position back over the card's last byte.
int ParserExit(void* state, uint16_t, char*, char*, tagExitParamStruct* b) {
  auto* seen = static_cast<Seen*>(static_cast<TestIoTable*>(state)->user);
  auto* pi = static_cast<tagExtParserInfo*>(b->pParserInfo);
  const uint16_t row = *static_cast<const uint16_t*>(b->pContext);
  if (row == 5) return 1;
  auto* in = static_cast<InstanceSet*>(pi->instance);
  const uint16_t slot = static_cast<uint16_t>(in->cardBaseNumber + in->currentCardNumber - 1);
  seen->calls.push_back(std::to_string(row) + ":" + std::to_string(pi->itemType) + "@" +
                        std::to_string(in->outputPosition) + (in->cardTable[slot].cardFlags & 1 ? "in" : "out"));
  if (row == 3) {
    pi->startBuffer[0] = '[';
    *pi->startLength = 1;
  } else if (row == 4) {
    if (pi->endLength) {
      pi->endBuffer[0] = ']';
      *pi->endLength = 1;
    }
  } else if (row == 2) {
    if (pi->itemType == 3) in->outputPosition -= 1;
    pi->startBuffer[0] = '(';
    *pi->startLength = 1;
    pi->endBuffer[0] = ')';
    *pi->endLength = 1;
    if (*pi->itemDataLength && pi->itemData[0] == '<') {  // an escaped value replaces the raw one
      memcpy(pi->dataBuffer + *pi->dataLength, "&lt;", 4);
      *pi->dataLength += 4;
    }
  }
  b->lRC = 0;
  return 1;
}

class EngineXmlOutput : public EngineTest {};

TEST_F(EngineXmlOutput, ObjectsGoThroughTheParserRowsOfTheOutputCard) {
  WriteFile("t.types", "type element A xml=a members=B,C\ntype element B xml=b\ntype attribute C xml=c\n");
  WriteFile("in.txt", "x");
  TestIoTable loader;
  GalvMap* m = Load(Map("types t.types\ninput 1 file in.txt\noutput 1 file out.xml\n"
                        "xmlout 1 \"A{ B=v C=w B=%3C } A{}\"\n"),
                    loader, nullptr, ParserExit);
  ASSERT_NE(m, nullptr);
  Seen seen;
  TestIoTable io;
  io.workInMemory = true;
  io.user = &seen;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
  UnLoadGalvMap(m, loader.table());
  EXPECT_EQ(ReadFile("out.xml"), "[(v(w)(&lt;)][]");  // C wrote over the ")" before it
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"3:1@0out", "2:2@1out", "2:3@4out", "2:2@6out", "4:1@12out",
                                                  "3:1@13out", "4:1@14out"}));
}

TEST_F(EngineXmlOutput, ObjectsThatDoNotFitTheTreeRefuseTheMap) {
  WriteFile("t.types", "type element A xml=a members=B\ntype element B xml=b\n");
  const std::string cases[] = {
      "types t.types\noutput 1 file o\nxmlout 1 \"A{ Z=1 }\"\n",   // no such type
      "types t.types\noutput 1 file o\nxmlout 1 \"A{ B=1\"\n",     // a group left open
      "types t.types\noutput 1 file o\nxmlout 1 \"A }\"\n",        // neither group nor item
      "output 1 file o\nxmlout 1 \"A{}\"\n",                       // no type tree
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    TestIoTable loader;
    uint16_t rc = 0;
    MapLoadOptions o{};
    EXPECT_EQ(LoadGalvMap(Map(c).c_str(), nullptr, &o, loader.table(), nullptr, &rc), nullptr);
    EXPECT_EQ(rc, GALV_RC_BAD_MAP);
  }
}

}  // namespace
