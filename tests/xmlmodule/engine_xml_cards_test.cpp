// The engine stand-in's XML cards: a map's type tree (from a schema or the text form) reaches the
// parser exit through the instance record, and what the parser reports comes back as the run's
// object listing.
#include <cstring>
#include <string>
#include <vector>

#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"
#include "tests/platform/engine/engine_fixture.h"

using lvx::testing::TestIoTable;

namespace {

// An absolute path from the source tree, so the schema is found whatever folder the test runs in;
// the other inputs are written by the tests themselves.
const std::string kFixtures = std::string(LVX_SOURCE_DIR) + "/tests/xmlmodule/fixtures/";

// What the exit saw, for the test to check after the run. The rows accumulate over the calls; the
// other fields keep the values of the last call that got past the row 5 return.
struct Seen {
  uint16_t typeCount = 0, cardCount = 0, root = 0;
  bool currentIsSlot = false, bufferIsCard = false;
  std::string cardName;
  uint16_t xmlParsed = 0;
  std::vector<uint16_t> rows;
};

// Stands in for the parser module: reads the instance record and reports one object with content.
int ParserExit(void* state, uint16_t, char*, char*, tagExitParamStruct* b) {
  auto* seen = static_cast<Seen*>(static_cast<TestIoTable*>(state)->user);
  auto* pi = static_cast<tagExtParserInfo*>(b->pParserInfo);
  const uint16_t row = *static_cast<const uint16_t*>(b->pContext);
  // Recorded before the early return, so that the row 5 call shows in the list too.
  seen->rows.push_back(row);
  if (row == 5) return 1;
  auto* in = static_cast<InstanceSet*>(pi->instance);
  seen->typeCount = in->mapData ? in->mapData->typeCount : 0;
  seen->cardCount = in->mapData ? in->mapData->cardCount : 0;
  // Card numbers count from 1, hence the - 1: with a base of 0, card 1 is slot 0.
  const uint16_t slot = static_cast<uint16_t>(in->cardBaseNumber + in->currentCardNumber - 1);
  seen->root = in->cardTable[slot].rootType;
  seen->currentIsSlot = in->currentCardRecord == &in->cardTable[slot];
  seen->xmlParsed = in->cardTable[slot].xmlParsed;
  // Card-name pool entry n (the card's number): a length L at +4 and L - 2 name bytes at +8.
  const uint8_t* e = in->mapData->cardNamePool + ((in->cardTable[slot].cardNumber - 1u) << in->mapData->cardNameShift);
  // Copied out bytewise, which asks no alignment of the pool. For "Input1" the length reads 8, and
  // 8 - 2 leaves the six name bytes.
  uint16_t len;
  memcpy(&len, e + 4, 2);
  seen->cardName.assign(reinterpret_cast<const char*>(e + 8), len - 2u);
  // The whole card must be in the buffer at once: window end, buffer size and the card's own data
  // size all agree.
  seen->bufferIsCard = in->windowEnd == in->inputBufferSize && in->cardDataRecords[slot].dataSize == in->windowEnd &&
                       memcmp(in->inputBuffer, "<order", 6) == 0;
  void* ctx = &pi->context;
  // The id returned here has to go back to endObjectFn, which pairs the listing's end line with
  // its begin line.
  uint32_t id = pi->validation.beginObjectFn(ctx, seen->root, 0, 1);
  auto* content = static_cast<EngineContentRecord*>(
      pi->validation.setContentFn(ctx, reinterpret_cast<const uint8_t*>("abc"), 0, 3, 0, 0));
  if (!content || content->length != 3 || memcmp(content->text, "abc", 3) != 0) return 0;
  // 42 is longer than the eight-byte card, so the listing proves that the reported length is
  // passed on as given.
  pi->validation.endObjectFn(ctx, id, 42, 1);
  b->lRC = 0;
  return 1;
}

class EngineXmlCards : public EngineTest {
 protected:
  // The map text must read doc.xml and write objects.txt. A map that fails to load gives "(no
  // map)", which matches no expected listing.
  std::string Run(const std::string& mapText, Seen& seen) {
    WriteFile("doc.xml", "<order/>");
    TestIoTable loader;
    GalvMap* m = Load(Map(mapText), loader, nullptr, ParserExit);
    if (!m) return "(no map)";
    TestIoTable io;
    io.workInMemory = true;
    // The exit gets this run's table as its state and finds seen through it, so this must be set
    // before RunGalvMap.
    io.user = &seen;
    GalvEngineOutput out{};
    EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
    UnLoadGalvMap(m, loader.table());
    return ReadFile("objects.txt");
  }
};

TEST_F(EngineXmlCards, ASchemaTreeReachesTheParserAndItsReportsAreListed) {
  Seen seen;
  std::string listing = Run("schema " + kFixtures + "order.xsd {urn:shop}order\n"
                            "input 1 file doc.xml\noutput 1 file objects.txt\n"
                            "exit PARSER \"\" in=1 row=1\nobjects 1\n",
                            seen);
  EXPECT_EQ(seen.typeCount, 12);
  // One input and one output.
  EXPECT_EQ(seen.cardCount, 2);
  EXPECT_EQ(seen.root, 1);
  EXPECT_TRUE(seen.currentIsSlot);
  EXPECT_TRUE(seen.bufferIsCard);
  // The map gives the input no label, so the card goes by a default name; the next test sets one.
  EXPECT_EQ(seen.cardName, "Input1");
  EXPECT_EQ(seen.xmlParsed, 1);
  EXPECT_EQ(listing,
            "begin type=1 name=order start=0 present=1 id=1\n"
            "content length=3 data=\"abc\"\n"
            "end id=1 length=42 flag=1\n");
  // The map asks only for row 1; the row 5 call comes from the engine.
  EXPECT_EQ(seen.rows, (std::vector<uint16_t>{1, 5}));  // the run ends its instance
}

TEST_F(EngineXmlCards, ACardNamesItsRootTypeInTheTextForm) {
  WriteFile("t.types", "type element Doc xml=doc members=Order\ntype element Order xml=order\n");
  Seen seen;
  std::string listing = Run("types t.types\ninput 1 file doc.xml type=Order label=orders\noutput 1 file objects.txt\n"
                            "exit PARSER \"\" in=1 row=1\nobjects 1\n",
                            seen);
  // One more than the two declared types. Numbers follow the order of declaration from 1, so Order
  // is type 2.
  EXPECT_EQ(seen.typeCount, 3);
  EXPECT_EQ(seen.root, 2);
  EXPECT_EQ(seen.cardName, "orders");
  // Only the begin line is compared: it carries the type's name in the tree, Order, and not its
  // XML name, order.
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "begin type=2 name=Order start=0 present=1 id=1");
}

// Covers a member that is not declared, files that are not there and a root element the schema
// lacks.
TEST_F(EngineXmlCards, ATreeThatDoesNotLoadRefusesTheMap) {
  WriteFile("bad.types", "type element Doc members=Nowhere\n");
  const std::string cases[] = {
      "types bad.types\n",
      "types missing.types\n",
      "schema " + kFixtures + "order.xsd {urn:shop}nothere\n",
      "schema " + kFixtures + "missing.xsd order\n",
      "types bad.types\ninput 1 file doc.xml type=Unknown\n",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    TestIoTable loader;
    // Starts at 0, so the check below passes only if the loader itself sets the code.
    uint16_t rc = 0;
    MapLoadOptions o{};
    GalvMap* m = LoadGalvMap(Map(c).c_str(), nullptr, &o, loader.table(), nullptr, &rc);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(rc, GALV_RC_BAD_MAP);
  }
}

}  // namespace
