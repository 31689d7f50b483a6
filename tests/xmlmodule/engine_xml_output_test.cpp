// The engine stand-in's XML output road: an output step's objects reach the parser exit as group
// start, item and group end calls on the output card, with the engine's buffers and cells, and
// the parser's move back of the output position writes over what the card already holds.
#include <cstring>
#include <string>
#include <vector>

#include "lvx/ext_parser_info.h"
#include "lvx/instance_set.h"
#include "platform/engine/xml_output.h"
#include "tests/platform/engine/engine_fixture.h"

using lvx::engine::XmlOutputObject;
using lvx::engine::XmlParsedEvent;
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
      "input 1 file i\noutput 1 file o\nxmlcopy 1 1\n",            // no type tree to copy through
      "types t.types\ninput 1 file i\noutput 1 file o\nxmlcopy 2 1\n",  // no such input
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

TEST_F(EngineXmlOutput, CopyingAnInputNoParserReadFailsTheRun) {
  WriteFile("t.types", "type element A xml=a\n");
  WriteFile("in.xml", "<a/>");
  TestIoTable loader;
  GalvMap* m = Load(Map("types t.types\ninput 1 file in.xml\noutput 1 file out.xml\nxmlcopy 1 1\n"), loader, nullptr,
                    ParserExit);
  ASSERT_NE(m, nullptr);
  Seen seen;
  TestIoTable io;
  io.workInMemory = true;
  io.user = &seen;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(m, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), GALV_RC_FAIL_FUNCTION);
  ASSERT_NE(out.pData, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(out.pData)), "xmlcopy: no parser has read input 1");
  free(out.pData);
  UnLoadGalvMap(m, loader.table());
}

// Values of a parsed card: raw XML text with its references resolved in the card's encoding.
TEST(XmlValues, RawTextHasItsReferencesResolved) {
  const struct {
    const char* raw;
    const char* encoding;
    std::string want;
  } cases[] = {
      {"a&lt;b&gt;c&amp;d&quot;e&apos;f", "UTF-8", "a<b>c&d\"e'f"},
      {"&#233;&#xE9;&#x1F600;", "UTF-8", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"caf&#233;", "ISO-8859-1", "caf\xE9"},
      {"&#x263A;", "ISO-8859-1", "&#x263A;"},       // no form in the encoding: kept
      {"<![CDATA[a<&b]]>&lt;", "UTF-8", "a<&b<"},
      {"&nbsp; & &#xZZ; &#;", "UTF-8", "&nbsp; & &#xZZ; &#;"},  // none XML knows: as they stand
      {"x&lt;", "UTF-16LE", "x&lt;"},              // not ASCII-compatible: as it stands
      {"x&lt;", "ibm-037", "x&lt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw + std::string(" in ") + c.encoding);
    EXPECT_EQ(lvx::engine::ResolveXmlText(c.raw, c.encoding), c.want);
  }
}

TEST(XmlValues, ParsedObjectsNestAndTakeTheirValues) {
  lvx::engine::TypeTree tree;
  std::string err;
  ASSERT_TRUE(lvx::engine::ParseTypeText("type element E xml=e members=At,T\ntype attribute At xml=at\n"
                                         "type simplecontent T\ntype element I xml=i\n",
                                         tree, err))
      << err;
  const int e = tree.Find("E"), at = tree.Find("At"), t = tree.Find("T"), i = tree.Find("I");
  auto begin = [](int type, int32_t start) {
    XmlParsedEvent v;
    v.kind = XmlParsedEvent::kBegin;
    v.type = static_cast<uint16_t>(type);
    v.start = start;
    return v;
  };
  auto end = [](int32_t length) {
    XmlParsedEvent v;
    v.kind = XmlParsedEvent::kEnd;
    v.length = length;
    return v;
  };
  auto content = [](const char* data) {
    XmlParsedEvent v;
    v.kind = XmlParsedEvent::kContent;
    v.data = data;
    return v;
  };
  const std::string card = "<e at='1&amp;2'>x &lt; y</e><i>a&#65;</i>";
  std::vector<XmlOutputObject> objects;
  // The content handed over while e is open is its simple content's value, not its raw text.
  ASSERT_TRUE(lvx::engine::XmlObjectsFromParse({begin(e, 3), begin(at, 7), end(7), content("resolved"), begin(t, 16),
                                                end(8), end(20), begin(i, 31), end(6)},
                                               tree, card, objects, err))
      << err;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_TRUE(objects[0].group);
  ASSERT_EQ(objects[0].members.size(), 2u);
  EXPECT_EQ(objects[0].members[0].value, "1&2");
  EXPECT_EQ(objects[0].members[1].value, "resolved");
  EXPECT_FALSE(objects[1].group);
  EXPECT_EQ(objects[1].value, "aA");
  // A character reference takes the encoding the card's declaration names.
  const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><i>&#233;</i>";
  ASSERT_TRUE(lvx::engine::XmlObjectsFromParse({begin(i, static_cast<int32_t>(latin1.find('&'))), end(6)}, tree,
                                               latin1, objects, err));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].value, "\xE9");

  const struct {
    const char* what;
    std::vector<XmlParsedEvent> events;
    const char* error;
  } bad[] = {
      {"an end first", {end(1)}, "the parser ended an object it had not begun"},
      {"left open", {begin(e, 0), begin(i, 0), end(0)}, "the parser left 1 object(s) open"},
      {"beyond the tree", {begin(99, 0)}, "the parser began an object of type 99, which the tree lacks"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(lvx::engine::XmlObjectsFromParse(b.events, tree, card, objects, err));
    EXPECT_EQ(err, b.error);
  }
}

}  // namespace
