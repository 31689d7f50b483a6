// The XML card handler opens and closes an engine object per type occurrence with offsets chosen
// by the type's XML kind, taken from the running instance mapper. Schema trees give only a few of
// the kinds; here every kind of the table is driven directly, with and without members.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "tests/xmlmodule/xml_card_fixture.h"
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"
#include "xmlparse/cvl_xml_document_handler_impl.h"

using lvx::testing::XmlCardFixture;

namespace {

// What the engine's object callbacks were given; reached through slot 1 of the context.
struct Calls {
  int32_t start = 0, present = 0, length = 0;
  uint32_t endedId = 0;
  uint32_t next = 0;
  int begins = 0, ends = 0;

  static Calls* From(void* context) { return reinterpret_cast<Calls*>(static_cast<uintptr_t*>(context)[1]); }
  static uint32_t Begin(void* context, uint16_t, int32_t start, int32_t present) {
    Calls* c = From(context);
    c->start = start;
    c->present = present;
    ++c->begins;
    return ++c->next;
  }
  static int32_t End(void* context, uint32_t id, int32_t length, int32_t) {
    Calls* c = From(context);
    c->endedId = id;
    c->length = length;
    ++c->ends;
    return 0;
  }
};

constexpr uint32_t kTagStart = 10, kContentStart = 20, kEndTagStart = 30, kEndTagEnd = 40;
constexpr int32_t kNone = -1;

class XsdHandlerOffsets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
  static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }
};

}  // namespace

TEST_F(XsdHandlerOffsets, EveryKindOpensAndClosesAtItsOffsets) {
  struct Case {
    int kind;
    bool members;
    int32_t start;  // what the begin-object call gets (-1: no occurrence)
    int present;
    int32_t length;  // what the end-object call gets
  } cases[] = {
      {257, true, kTagStart, 1, kEndTagEnd - kTagStart},
      {258, true, kTagStart, 1, kEndTagEnd - kTagStart},
      {258, false, kContentStart, 1, -static_cast<int32_t>(kContentStart)},  // its end stays unset
      {259, true, kTagStart, 1, kEndTagStart - kTagStart},
      {259, false, kContentStart, 1, kEndTagStart - kContentStart},
      {260, true, kTagStart, 1, kEndTagEnd - kTagStart},
      {260, false, kNone, 1, 0},  // no occurrence of its own
      {261, true, kTagStart, 1, kEndTagStart - kTagStart},
      {261, false, kContentStart, 1, kEndTagStart - kContentStart},
      {262, true, kTagStart, 1, kEndTagStart - kTagStart},
      {262, false, kContentStart, 1, kEndTagStart - kContentStart},
      {264, true, kTagStart, 1, kEndTagStart - kTagStart},
      {264, false, kContentStart, 1, kEndTagStart - kContentStart},
      {269, true, kTagStart, 1, kEndTagStart - kTagStart},
      {269, false, kContentStart, 1, kEndTagStart - kContentStart},
      {288, true, kTagStart, 1, kEndTagStart - kTagStart},
      {288, false, kContentStart, 1, kEndTagStart - kContentStart},
      {289, true, kTagStart, 1, kEndTagStart - kTagStart},
      {289, false, kContentStart, 1, kEndTagStart - kContentStart},
      {290, true, kTagStart, 1, kEndTagStart - kTagStart},
      {290, false, kContentStart, 1, kEndTagStart - kContentStart},
      {293, true, kNone, 0, 0},  // floating with members: no occurrence, not present
      {293, false, kContentStart, 0, kEndTagStart - kContentStart},
      {294, false, kNone, 1, 0},
      {295, false, kTagStart, 1, kEndTagStart - kTagStart},
      {296, true, kTagStart, 1, kEndTagStart - kTagStart},
      {296, false, kContentStart, 1, kEndTagStart - kContentStart},
      {270, false, kNone, 1, 0},  // a kind outside the table: nothing of its own
  };
  // One type per case, each under the root, with a leaf member where the case has members.
  std::string form = "type element Root xml=root members=";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (i) form += ',';
    form += 'T';
    form += std::to_string(i);
  }
  form += "\ntype element Leaf xml=leaf\n";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const std::string n = std::to_string(i);
    form += "type " + std::to_string(cases[i].kind) + " T" + n + " xml=t" + n;
    if (cases[i].members) form += " members=Leaf";
    form += '\n';
  }
  form += "root Root\n";
  const auto tree = XmlCardFixture::Tree(form);
  XmlCardFixture f(tree, 1, 0);
  Calls calls;
  f.info()->context[1] = reinterpret_cast<uintptr_t>(&calls);
  f.info()->validation.beginObjectFn = &Calls::Begin;
  f.info()->validation.endObjectFn = &Calls::End;
  CvlMap map(f.instance());
  auto* handler = static_cast<CoreEngineXSDHandler*>(map.getCoreEngineHandler(f.exit(), 0));
  ASSERT_NE(handler, nullptr);
  CvlXMLDocumentHandlerImpl mapper(handler);
  mapper.fTagStart = kTagStart;
  mapper.fContentStart = kContentStart;
  mapper.fEndTagStart = kEndTagStart;
  mapper.fEndTagEnd = kEndTagEnd;
  handler->fDocumentHandler = &mapper;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.kind) + (c.members ? " with members" : " without members"));
    std::string name = "T";
    name += std::to_string(i);
    const uint16_t index = static_cast<uint16_t>(tree.Find(name));
    CvlType* t = map.getType(index);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->fXmlKind, c.kind);
    ASSERT_EQ((t->fFlags & 1) != 0, c.members);
    const uint32_t occurrences = t->fOccurrences.size();
    handler->beginObject(index);
    EXPECT_EQ(calls.start, c.start);
    EXPECT_EQ(calls.present, c.present);
    EXPECT_EQ(t->fOccurrences.size(), occurrences + (c.start == kNone ? 0u : 1u));
    EXPECT_EQ(t->fOccurrenceCount, 1);
    const uint32_t id = calls.next;
    const int ends = calls.ends;
    handler->endObject(index);
    EXPECT_EQ(calls.ends, ends + 1);
    EXPECT_EQ(calls.endedId, c.start == kNone ? static_cast<uint32_t>(-1) : id);
    EXPECT_EQ(calls.length, c.length);
  }
  // A choice or sequence whose newest occurrence has no object id ends without a call.
  for (int kind : {291, 292}) {
    SCOPED_TRACE(kind);
    const auto small = XmlCardFixture::Tree("type element Root xml=root members=G\ntype " + std::to_string(kind) +
                                            " G members=Leaf\ntype element Leaf xml=leaf\nroot Root\n");
    XmlCardFixture g(small, 1, 0);
    Calls none;
    g.info()->context[1] = reinterpret_cast<uintptr_t>(&none);
    g.info()->validation.beginObjectFn = [](void* context, uint16_t, int32_t, int32_t) -> uint32_t {
      ++Calls::From(context)->begins;
      return 0;
    };
    g.info()->validation.endObjectFn = &Calls::End;
    CvlMap other(g.instance());
    auto* h = static_cast<CoreEngineXSDHandler*>(other.getCoreEngineHandler(g.exit(), 0));
    CvlXMLDocumentHandlerImpl m(h);
    h->fDocumentHandler = &m;
    const uint16_t index = static_cast<uint16_t>(small.Find("G"));
    h->beginObject(index);
    h->endObject(index);
    EXPECT_EQ(none.begins, 1);
    EXPECT_EQ(none.ends, 0);
    h->fDocumentHandler = nullptr;
  }
  handler->fDocumentHandler = nullptr;
}
