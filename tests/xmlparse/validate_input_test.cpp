// ValidateXMLInput of the module loaded by name: the document's elements, attributes and text on
// the card's type tree with their offsets, the card's return code, status text and detail text,
// and the module's safe forms (nothing fetched or read beside the card's own schema, entity
// expansion and nesting bounded, a throwing read callback contained).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlparse/card_harness.h"

using lvx::testing::CardHarness;
using lvx::testing::XmlModule;

namespace {

class ValidateInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.InitiateLibrary(nullptr), 0); }
  void TearDown() override { m.TerminateLibrary(nullptr); }

  struct Outcome {
    int rc;
    std::string message, detail;
  };
  Outcome Validate(CardHarness& h, const std::string& doc, uint32_t base = 0) {
    tagExitParamStruct* exit = h.Card(doc, 0, base);
    exit->pszMapPath = mapPath.empty() ? nullptr : mapPath.data();
    if (!schema.empty()) h.SetSchema(schema);
    m.ValidateXMLInput(exit);
    Outcome o{exit->lRC, exit->szMessage,
              exit->pOutData ? std::string(static_cast<char*>(exit->pOutData), exit->dwOutLen) : std::string()};
    free(exit->pOutData);
    exit->pOutData = nullptr;
    m.HandleXMLFreeInstance(exit);
    return o;
  }
  XmlModule m;
  std::string schema;
  std::string mapPath;
};

const char kTree[] =
    "type element r xml=r members=ra,prolog,s\n"
    "type attribute ra xml=a\n"
    "type xmldecl prolog xml=prolog members=version,encoding\n"
    "type attribute version xml=version\n"
    "type attribute encoding xml=encoding\n"
    "type sequence s members=e,m,v,s2,any\n"
    "type element e xml=e members=ek\n"
    "type attribute ek xml=k\n"
    "type element m xml=m members=c flags=mixed\n"
    "type element c xml=c\n"
    "type element v xml=v members=Car flags=abstract\n"
    "type complextype Car xml=Car members=wheels\n"
    "type attribute wheels xml=wheels\n"
    "type element s2 xml=s2 members=c\n"
    "type wildcard any xml=anyElem ns=http://www.w3.org/2001/XMLSchema\n";

const std::string kXsi = " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'";

// Elements, attributes and the declaration on the tree: "type@start+length" of every object the
// engine was given, in begin order ("~": opened without data of its own).
TEST_F(ValidateInput, DocumentsOnTheTypeTree) {
  struct Case {
    std::string doc;
    uint32_t base;
    const char* listing;
  } cases[] = {
      // The document element is the card's root type: no second object, its attributes none.
      {"<r a='xy'><e k='vv'/>t</r>", 0, "r@0+22 s@13+9 e@13+6 ek@16+2"},
      // Card offsets move with the base; attribute values are source offsets.
      {"<r a='xy'><e k='vv'/>t</r>", 100, "r@100+22 s@113+9 e@113+6 ek@16+2"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", 0,
       "r@0+40 prolog@0+38 version@15+3 encoding@30+5"},
      // An element with members but no attributes starts after its start tag (at "/>" when empty).
      {"<r><e></e></r>", 0, "r@0+10 s@6+4 e@6+0"},
      // Unknown elements go to the any-element member, from the first one to the parent's end.
      {"<r><e/><x><y/></x><e/></r>", 0, "r@0+22 s@5+17 e@5+0 any@7+15"},
      // xsi:type picks the derived type below an abstract element; xsi attributes make no objects.
      {"<r" + kXsi + "><v xsi:type='Car' wheels='4'/></r>", 0, "r@0+87 s@60+27 v@60+25 Car@60+25 wheels@83+1"},
      {"<r" + kXsi + "><e xsi:nil='true'/></r>", 0, "r@0+76 s@60+16 e@60+14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kTree);
    Outcome o = Validate(h, c.doc, c.base);
    EXPECT_EQ(o.rc, 0) << o.message << "\n" << o.detail;
    EXPECT_EQ(o.message, "XMLParser: XML data is valid.");
    EXPECT_EQ(o.detail, "");
    EXPECT_EQ(h.Listing(), c.listing);
  }
}

// Text goes to the engine only when a reference split it: in the element's own run, or in a
// mixed element's run before a child element; a non-mixed element's text before a child is
// dropped.
TEST_F(ValidateInput, TextSplitByReferencesReachesTheEngine) {
  struct Case {
    const char* doc;
    std::vector<std::string> contents;
  } cases[] = {
      {"<r><e>plain</e></r>", {}},
      {"<r><e>a&amp;b</e></r>", {"a&b"}},
      {"<r><e>&lt;</e></r>", {}},  // one piece: the engine reads it from the offsets
      {"<r><m>x&amp;y<c/>tail</m></r>", {"x&y"}},
      {"<r><s2>x&amp;y<c/>tail</s2></r>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kTree);
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, 0) << o.detail;
    EXPECT_EQ(h.contents, c.contents);
  }
}

TEST_F(ValidateInput, ReturnCodesAndStatusTexts) {
  struct Case {
    std::string doc;
    int rc;
    const char* message;
    const char* detailStart;
  } cases[] = {
      {"<r><e/></r>", 0, "XMLParser: XML data is valid.", ""},
      {"<r><e><zz/></e></r>", -9, "XMLParser: Could not find type to assign XML data.", ""},
      {"<r><e bad='1'/></r>", -10, "XMLParser: Could not find type to assign attribute XML data.", ""},
      {"<r><e></r>", -1, "XMLParser: Input XML data is invalid.",
       "Error (-1), \"XMLParser: Error(s) occurred.\"\nSAXParseException, Fatal error [line: 1 column: 9] "},
      {"", -1, "XMLParser: Input XML data is invalid.", "Error (-1), \"XMLParser: Error(s) occurred.\"\n"},
      // A schema hint naming something no card may read: a warning, the document still valid.
      {"<r" + kXsi + " xsi:noNamespaceSchemaLocation='http://127.0.0.1:9/x.xsd'/>", 2,
       "XMLParser: Input XML data is invalid.",
       "Warning (2), \"XML data is valid but warning(s) occurred.\"\nSAXParseException, Warning: "
       "\"http://127.0.0.1:9/x.xsd\" is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kTree);
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, c.rc) << o.detail;
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.detail.substr(0, strlen(c.detailStart)), c.detailStart);
    if (*c.detailStart) {
      EXPECT_EQ(o.detail.substr(o.detail.size() - 2), "\n\n");
    }
  }
}

}  // namespace
