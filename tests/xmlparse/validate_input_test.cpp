// ValidateXMLInput of the module loaded by name: the document's elements, attributes and text on
// the card's type tree with their offsets, the card's return code, status text and detail text,
// and the module's safe forms (nothing fetched or read beside the card's own schema, entity
// expansion and nesting bounded, a throwing read callback contained).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <vector>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlparse/card_harness.h"
#include "tests/xmlparse/xerces_leaks.h"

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

// Attribute names that come back on later elements (the scanner's records take new names) map
// as when first met: names sharing first units, one the start of another, a namespace
// declaration between them.
TEST_F(ValidateInput, AttributeNamesMetAgainMapAsBefore) {
  const char kNames[] =
      "type element r xml=r members=s\n"
      "type sequence s members=p,q\n"
      "type element p xml=p members=pa,pab,pb\n"
      "type attribute pa xml=a\n"
      "type attribute pab xml=ab\n"
      "type attribute pb xml=b\n"
      "type element q xml=q members=qi,qa\n"
      "type attribute qi xml=i\n"
      "type attribute qa xml=aa\n";
  struct Case {
    const char* doc;
    const char* listing;
  } cases[] = {
      {"<r><p a='1' ab='2'/><q i='3'/><p ab='4' a='5'/></r>",
       "r@0+47 s@6+41 p@6+12 pa@9+1 pab@16+1 q@23+5 qi@26+1 p@33+12 pab@37+1 pa@43+1"},
      {"<r><p a='1'/><q i='2'/><q aa='3'/><p ab='4'/><p b='5'/><p a='6'/></r>",
       "r@0+65 s@6+59 p@6+5 pa@9+1 q@16+5 qi@19+1 q@26+6 qa@30+1 p@37+6 pab@41+1 p@48+5 pb@51+1 "
       "p@58+5 pa@61+1"},
      {"<r><q i='1'/><q xmlns='' i='2'/><p a='3' xmlns=''/><q i='4'/></r>",
       "r@0+61 s@6+55 q@6+5 qi@9+1 q@16+14 qi@28+1 p@35+14 pa@38+1 q@54+5 qi@57+1"},
      {"<r><p xmlns:a='urn:a' a='1'/><p xmlns:ab='urn:b' ab='2' a='3'/></r>",
       "r@0+63 s@6+57 p@6+21 pa@25+1 p@32+29 pab@53+1 pa@59+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kNames);
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, 0) << o.message << "\n" << o.detail;
    EXPECT_EQ(h.Listing(), c.listing);
  }
}

// Text goes to the engine only when a reference split it: in the element's own run, or in a
// mixed element's run before a child element; a non-mixed element's text before a child is
// dropped.
TEST_F(ValidateInput, TextSplitByReferencesReachesTheEngine) {
  const std::string a(600, 'a'), b(2000, 'b');
  struct Case {
    std::string doc;
    std::vector<std::string> contents;
  } cases[] = {
      {"<r><e>plain</e></r>", {}},
      {"<r><e>a&amp;b</e></r>", {"a&b"}},
      {"<r><e>&lt;</e></r>", {}},  // one piece: the engine reads it from the offsets
      {"<r><m>x&amp;y<c/>tail</m></r>", {"x&y"}},
      {"<r><s2>x&amp;y<c/>tail</s2></r>", {}},
      // A run longer than the mapper's text buffer at first: its pieces stay whole and in order.
      {"<r><e>" + a + "&amp;" + b + "</e></r>", {a + "&" + b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kTree);
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, 0) << o.detail;
    EXPECT_EQ(h.contents, c.contents);
  }
}

// Without validation a run of character data that is all white space goes to nobody, so a mixed
// element's blanks before a reference are no part of its text; while validating (here by the
// document's DTD) they are, and blanks in a CDATA section always are.
TEST_F(ValidateInput, BlankRunsGoToNobodyWithoutValidation) {
  const std::string dtd =
      "<!DOCTYPE r [<!ELEMENT r (m)><!ELEMENT m (#PCDATA|c)*><!ELEMENT c EMPTY>]>";
  struct Case {
    std::string doc;
    bool validationOff;  // the card turns validation off (else: validation if the document asks)
    std::vector<std::string> contents;
  } cases[] = {
      {"<r><m>  &amp;</m></r>", false, {}},
      {"<r><m>  &amp;</m></r>", true, {}},
      {"<r><m>\t\n &amp;x<c/>tail</m></r>", false, {}},
      {"<r><m>a  &amp;</m></r>", false, {"a  &"}},
      {"<r><m><![CDATA[  ]]>&amp;</m></r>", false, {"  &"}},
      {dtd + "<r><m>  &amp;</m></r>", false, {"  &"}},
      {dtd + "<r><m>  &amp;</m></r>", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + (c.validationOff ? " (no validation)" : ""));
    CardHarness h(kTree);
    h.Card("");
    if (c.validationOff) h.CardInfo().bValidation = 4;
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

// A temporary folder holding a card's schema and what lies beside it.
class CardDir {
 public:
  CardDir() {
    char t[] = "/tmp/lvx_card_XXXXXX";
    if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~CardDir() { std::system(("rm -rf " + path).c_str()); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
  std::string path;
};

const char kIntTree[] =
    "type element r xml=r members=s\n"
    "type sequence s members=n,i,d\n"
    "type element n xml=n flags=nillable\n"
    "type element i xml=i\n"
    "type element d xml=d\n";

const char kIntSchema[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='r'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='n' type='xs:int' nillable='true' minOccurs='0'/>\n"
    "  <xs:element name='i' type='xs:int' minOccurs='0' maxOccurs='unbounded'/>\n"
    "  <xs:element name='d' type='xs:int' nillable='true' default='5' minOccurs='0'/>\n"
    " </xs:sequence></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

int Xmllint(const std::string& xsd, const std::string& xml) {
  return std::system(("xmllint --noout --nonet --schema '" + xsd + "' '" + xml + "' >/dev/null 2>&1").c_str());
}

// Empty nillable elements without a default are accepted without validating the empty text;
// everything else is judged as the schema says. xmllint (libxml2) follows the schema standard,
// which validates the empty text too: there the two differ, by design.
TEST_F(ValidateInput, NillableElementsAndTheirEmptyContent) {
  CardDir dir;
  const std::string xsd = dir.Write("ints.xsd", kIntSchema);
  struct Case {
    std::string doc;
    int rc;
    const char* detailHas;
    bool xmllintValid;
  } cases[] = {
      {"<r><n/></r>", 0, "", false},  // the module's rule: not a datatype error
      {"<r><n></n></r>", 0, "", false},
      {"<r><i/></r>", -1, "value '' does not match", false},
      {"<r><n>abc</n></r>", -1, "value 'abc' does not match", false},
      {"<r><d/></r>", 0, "", true},  // the default is the value
      {"<r" + kXsi + "><n xsi:nil='true'>5</n></r>", -1, "nil", false},
      {"<r" + kXsi + "><n xsi:nil='true'/></r>", 0, "", true},
      {"<r><n>7</n><i>1</i><i>2</i></r>", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kIntTree);
    h.Card("");
    schema = xsd;
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, c.rc) << o.detail;
    EXPECT_NE(o.detail.find(c.detailHas), std::string::npos) << o.detail;
    EXPECT_EQ(Xmllint(xsd, dir.Write("doc.xml", c.doc)) == 0, c.xmllintValid);
  }
}

// An error inside a type that tolerates errors does not stop the parse: both occurrences reach
// the engine and the newest report's code is the card's. Without the flag the first error ends it.
TEST_F(ValidateInput, ErrorsInsideTolerantTypesDoNotStopTheParse) {
  CardDir dir;
  schema = dir.Write("ints.xsd", kIntSchema);
  const std::string doc = "<r><i>x</i><i>2</i></r>";
  CardHarness strict(kIntTree);
  Outcome o = Validate(strict, doc);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(strict.Listing().find("i@14"), std::string::npos) << strict.Listing();
  std::string tolerant = kIntTree;
  tolerant.replace(tolerant.find("type element i xml=i"), 20, "type element i xml=i flags=tolerant");
  CardHarness h(tolerant);
  o = Validate(h, doc);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.message, "XMLParser: Input XML data is invalid.");
  EXPECT_EQ(h.Listing(), "r@0+19 s@3+16 i@6+1 i@14+1");
  EXPECT_NE(o.detail.find("Error (-1)"), std::string::npos);

  // An error and then a warning (an entity no card may read): the newest report, the warning,
  // gives the code, and the detail lists both in their order.
  CardHarness later(tolerant);
  o = Validate(later, "<!DOCTYPE r [<!ENTITY ext SYSTEM 'http://127.0.0.1:9/e'>]><r><i>x</i><i>&ext;2</i></r>");
  EXPECT_EQ(o.rc, 2);
  EXPECT_EQ(o.message, "XMLParser: Input XML data is invalid.");
  const size_t error = o.detail.find("Error (-1), \"XMLParser: Error(s) occurred.\"\nSAXParseException, Error ");
  const size_t warning = o.detail.find("\n\nWarning (2), \"XML data is valid but warning(s) occurred.\"\n"
                                       "SAXParseException, Warning: \"http://127.0.0.1:9/e\" is not read");
  EXPECT_EQ(error, 0u) << o.detail;
  EXPECT_NE(warning, std::string::npos) << o.detail;
  EXPECT_EQ(later.Listing(), "r@0+82 s@61+21 i@64+1 i@72+6");
}

// Without a location the document's own grammar decides whether it is validated; a card that
// turns validation off validates nothing.
TEST_F(ValidateInput, ValidationSchemeFollowsTheLocation) {
  struct Case {
    const char* doc;
    bool validation;
    int rc;
  } cases[] = {
      {"<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><e/></r>", true, -1},  // its DTD says r is empty
      {"<!DOCTYPE r [<!ELEMENT r ANY><!ELEMENT e EMPTY>]><r><e/></r>", true, 0},
      {"<r><e k='anything'/></r>", true, 0},  // no grammar: nothing to validate against
      {"<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><e/></r>", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kTree);
    h.Card("");
    if (!c.validation) h.CardInfo().bValidation = 4;
    EXPECT_EQ(Validate(h, c.doc).rc, c.rc);
  }
}

// What follows the root element is the engine's to ask for: unless it does, the card ends with
// the root's end tag and a fault after it is not the card's.
TEST_F(ValidateInput, WhatFollowsTheRootIsScannedOnlyWhenTheEngineAsks) {
  struct Case {
    const char* doc;
    int rcNotAsked, rcAsked;
  } cases[] = {
      {"<r/><!-- a -- b -->", 0, -1},  // "--" inside a comment
      {"<r/>trailing", 0, -1},
      {"<r/><?pi x?> <!-- c -->\n", 0, 0},
      {"<r/><r/>", 0, -1},
  };
  for (const Case& c : cases) {
    for (uint16_t record : {0, 1}) {
      SCOPED_TRACE(std::string(c.doc) + (record ? " (asked)" : ""));
      CardHarness h(kTree);
      h.Card("");
      h.onRead = [&h, record] { h.instance()->currentDataRecord = record; };
      Outcome o = Validate(h, c.doc);
      EXPECT_EQ(o.rc, record ? c.rcAsked : c.rcNotAsked) << o.detail;
      EXPECT_EQ(h.Listing(), "r@0+2");
    }
  }
}

TEST_F(ValidateInput, SchemaLocationFromTheParserInfoBesideTheMap) {
  CardDir dir;
  dir.Write("ints.xsd", kIntSchema);
  mkdir((dir.path + "/a b").c_str(), 0755);
  std::system(("cp " + dir.path + "/ints.xsd '" + dir.path + "/a b/ints.xsd'").c_str());
  mapPath = dir.path + "/a b/m.qmc";
  schema = "urn:unused ints.xsd";  // the root names no namespace: the word is a namespace of none
  CardHarness h(kIntTree);
  Outcome ok = Validate(h, "<r><i>1</i></r>");
  EXPECT_EQ(ok.rc, 0) << ok.detail;
  EXPECT_EQ(Validate(h, "<r><i>one</i></r>").rc, -1);
  schema = "ints.xsd";
  EXPECT_EQ(Validate(h, "<r><i>one</i></r>").rc, -1);
  EXPECT_EQ(Validate(h, "<r><zz/></r>").rc, -1);  // not in the schema: invalid before any mapping
}

// A card that names a DTD validates a document without a DOCTYPE against it, as that document's
// external subset: its declarations, defaults and entities apply, and it reads only files beside
// it. A document's own DOCTYPE, a parse without validation and an empty document read no DTD.
TEST_F(ValidateInput, DtdOfTheCardForDocumentsWithoutDoctype) {
  CardDir dir;
  dir.Write("r.dtd",
            "<?xml encoding='UTF-8'?>\n<!ELEMENT r (i+)>\n<!ELEMENT i (#PCDATA)>\n<!ATTLIST i k CDATA 'dflt'>\n"
            "<!ENTITY co 'two'>\n<!ENTITY % more SYSTEM 'more.ent'>\n%more;\n");
  dir.Write("more.ent", "<!ENTITY fromBeside 'beside'>\n");
  dir.Write("outside.dtd", "<!ELEMENT r (i+)>\n<!ELEMENT i (#PCDATA)>\n<!ENTITY % evil SYSTEM '/etc/passwd'>\n%evil;\n");
  struct Case {
    const char* what;
    std::string location;  // the card's location text
    std::string doc;
    int rc;
    const char* detail;   // a part of the detail text, or "" for none at all
    const char* listing;  // the engine's objects, or nullptr when not looked at
  } cases[] = {
      {"valid", "r.dtd", "<r><i>1</i><i>2</i></r>", 0, "", "r@0+19 s@3+16 i@6+1 i@14+1"},
      {"after a declaration and a comment", "r.dtd", "<?xml version='1.0'?><!-- c --><r><i>1</i></r>", 0, "",
       "r@0+42 s@34+8 i@37+1"},
      {"undeclared element", "r.dtd", "<r><i>1</i><x/></r>", -1, "no declaration found for element 'x'", nullptr},
      {"content the DTD does not allow", "r.dtd", "<r/>", -1, "content model '(i)+'", nullptr},
      {"entities of the DTD and of a file beside it", "r.dtd", "<r><i>&co;</i><i>&fromBeside;</i></r>", 0, "",
       "r@0+33 s@3+30 i@6+4 i@17+12"},
      {"an undeclared entity", "r.dtd", "<r><i>&nope;</i></r>", -1, "entity 'nope'", nullptr},
      {"its own DOCTYPE decides", "r.dtd", "<!DOCTYPE r [<!ELEMENT r (d)><!ELEMENT d (#PCDATA)>]><r><d>1</d></r>",
       0, "", nullptr},
      {"a DTD that is not there", "none.dtd", "<r><i>1</i></r>", -1, "unable to open DTD document", nullptr},
      {"a DTD by URL is not fetched", "http://127.0.0.1:9/r.dtd", "<r><i>1</i></r>", -1,
       "\"http://127.0.0.1:9/r.dtd\" is not read", nullptr},
      {"a parameter entity outside the folder is not read", "outside.dtd", "<r><i>1</i></r>", 2,
       "\"/etc/passwd\" is not read", nullptr},
      {"an empty document reads no DTD", "none.dtd", "", -1, "invalid document structure", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CardHarness h(kIntTree);
    h.Card("");
    const std::string location = c.location.find(':') == std::string::npos ? dir.path + "/" + c.location : c.location;
    snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", location.c_str());
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, c.rc) << o.detail;
    if (*c.detail) {
      EXPECT_NE(o.detail.find(c.detail), std::string::npos) << o.detail;
    } else {
      EXPECT_EQ(o.detail, "");
    }
    if (c.listing) {
      EXPECT_EQ(h.Listing(), c.listing);
    }
  }

  // Without validation the DTD is not even opened; with the parser info's "root path" form the
  // path beside the map is the DTD (in a folder whose name has a blank).
  {
    CardHarness h(kIntTree);
    h.Card("");
    h.CardInfo().bValidation = 4;
    snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s/none.dtd", dir.path.c_str());
    EXPECT_EQ(Validate(h, "<r><d>1</d></r>").rc, 0);
  }
  mkdir((dir.path + "/a b").c_str(), 0755);
  std::system(("cp " + dir.path + "/r.dtd " + dir.path + "/more.ent '" + dir.path + "/a b/'").c_str());
  mapPath = dir.path + "/a b/m.qmc";
  schema = "r r.dtd";
  CardHarness h(kIntTree);
  EXPECT_EQ(Validate(h, "<r><i>1</i></r>").rc, 0);
  EXPECT_EQ(Validate(h, "<r><d>1</d></r>").rc, -1);
}

TEST_F(ValidateInput, ExternalEntitiesAndDocumentsOutsideTheCardAreNotRead) {
  struct Case {
    std::string doc;
    const char* refused;
  } cases[] = {
      {"<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><r><e>&x;</e></r>", "file:///etc/hostname"},
      {"<!DOCTYPE r [<!ENTITY x SYSTEM '../../../../etc/hostname'>]><r><e>&x;</e></r>", "../../../../etc/hostname"},
      {"<!DOCTYPE r SYSTEM 'http://127.0.0.1:9/r.dtd'><r/>", "http://127.0.0.1:9/r.dtd"},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM 'file:///etc/passwd'> %p;]><r/>", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    CardHarness h(kTree);
    h.Card("");
    h.CardInfo().bValidation = 4;  // no validation: only the entity matters
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, 2) << o.detail;
    EXPECT_NE(o.detail.find(std::string("\"") + c.refused + "\" is not read"), std::string::npos) << o.detail;
    EXPECT_TRUE(h.contents.empty());
  }
}

// A document's own external entities are never read, whatever folder it names, and a card that
// names no schema or DTD reads no file at all (not even from the working directory). What the
// card names is read: its DTD, the files its DTD declares beside it, and a document's DOCTYPE
// naming that same DTD file.
TEST_F(ValidateInput, TheDocumentsOwnExternalEntitiesAreNeverRead) {
  CardDir dir;
  const std::string xsd = dir.Write("ints.xsd", kIntSchema);
  const std::string notes = dir.Write("notes.txt", "secret-words");
  chmod(notes.c_str(), 0600);
  dir.Write("r.dtd", "<!ELEMENT r (i+)>\n<!ELEMENT i (#PCDATA)>\n<!ENTITY % mod SYSTEM 'mod.ent'>\n%mod;\n");
  dir.Write("mod.ent", "<!ENTITY co 'two'>\n");
  dir.Write("other.dtd", "<!ELEMENT r (i+)>\n<!ELEMENT i (#PCDATA)>\n<!ENTITY co 'other'>\n");
  const std::string own = "\" is not read: a card reads no external entity that its document declares";
  struct Case {
    const char* what;
    std::string location;  // the card's schema or DTD; empty: none
    std::string doc;
    int rc;
    std::string refused;  // the system id the detail names as not read; empty: nothing refused
  } cases[] = {
      {"no schema, an absolute path in the working directory", "",
       "<!DOCTYPE r [<!ENTITY x SYSTEM '" + notes + "'>]><r><i>&x;</i></r>", 2, notes},
      {"no schema, a relative path", "", "<!DOCTYPE r [<!ENTITY x SYSTEM 'notes.txt'>]><r><i>&x;</i></r>", 2,
       "notes.txt"},
      {"a file beside the card's schema", xsd, "<!DOCTYPE r [<!ENTITY x SYSTEM 'notes.txt'>]><r><i>&x;</i></r>", -1,
       "notes.txt"},  // read as empty: no number
      {"a parameter entity beside the card's DTD", dir.path + "/r.dtd",
       "<!DOCTYPE r [<!ENTITY % p SYSTEM 'mod.ent'>%p;]><r><i>&co;</i></r>", -1, "mod.ent"},
      {"a DOCTYPE naming another DTD beside the card's", dir.path + "/r.dtd",
       "<!DOCTYPE r SYSTEM 'other.dtd'><r><i>1</i></r>", -1, "other.dtd"},  // read as empty
      {"a DOCTYPE naming the card's own DTD", dir.path + "/r.dtd", "<!DOCTYPE r SYSTEM 'r.dtd'><r><i>&co;</i></r>",
       0, ""},
      {"the card's DTD and what it declares beside it", dir.path + "/r.dtd", "<r><i>&co;</i></r>", 0, ""},
  };
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CardHarness h(kIntTree);
    h.Card("");
    snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", c.location.c_str());
    if (c.location.empty()) h.CardInfo().bValidation = 4;
    Outcome o = Validate(h, c.doc);
    EXPECT_EQ(o.rc, c.rc) << o.detail;
    EXPECT_EQ(o.detail.find("secret-words"), std::string::npos) << o.detail;
    if (c.refused.empty()) {
      EXPECT_EQ(o.detail, "");
    } else {
      EXPECT_NE(o.detail.find("\"" + c.refused + own), std::string::npos) << o.detail;
    }
  }
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(ValidateInput, EntityExpansionAndNestingAreBounded) {
  std::string laughs = "<!DOCTYPE r [<!ENTITY a0 'ha'>";
  for (int i = 1; i <= 12; ++i)
    laughs += "<!ENTITY a" + std::to_string(i) + " '" + std::string(10, '&') + "'>";
  // Each level refers to the one below it ten times: 10^12 expansions.
  laughs = "<!DOCTYPE r [<!ENTITY a0 'ha'>";
  for (int i = 1; i <= 12; ++i) {
    std::string refs;
    for (int k = 0; k < 10; ++k) refs += "&a" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY a" + std::to_string(i) + " '" + refs + "'>";
  }
  laughs += "]><r><e>&a12;</e></r>";
  {
    CardHarness h(kTree);
    h.Card("");
    h.CardInfo().bValidation = 4;
    Outcome o = Validate(h, laughs);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.detail.find("Fatal error"), std::string::npos) << o.detail;
  }
  {
    // Character and predefined references expand nothing: a schema-checked document with more of
    // them than the limit allows for entities is valid.
    CardDir dir;
    schema = dir.Write("text.xsd",
                       "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                       "<xs:element name='r' type='xs:string'/></xs:schema>");
    std::string doc = "<?xml version='1.0'?><r>";
    for (int i = 0; i < 60000; ++i) doc += "&amp;&#65;&lt;";
    doc += "</r>";
    CardHarness h("type element r xml=r\n");
    Outcome o = Validate(h, doc);
    EXPECT_EQ(o.rc, 0) << o.detail.substr(0, 300);
    schema.clear();
  }
  auto nested = [](int depth) {
    std::string d;
    for (int i = 0; i < depth; ++i) d += "<n>";
    for (int i = 0; i < depth; ++i) d += "</n>";
    return d;
  };
  const char tree[] = "type element n xml=n members=n flags=recursive\n";
  {
    CardHarness h(tree);
    Outcome deep = Validate(h, nested(10000));
    EXPECT_EQ(deep.rc, 0) << deep.detail << h.Listing().substr(0, 300);
    EXPECT_EQ(h.objects.size(), 10000u);
  }
  {
    CardHarness h(tree);
    Outcome o = Validate(h, nested(10001));
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.detail.find("nested deeper than 10000 levels"), std::string::npos) << o.detail;
  }
  setenv("LVX_XML_MAX_DEPTH", "5", 1);
  {
    CardHarness h(tree);
    EXPECT_EQ(Validate(h, nested(5)).rc, 0);
    EXPECT_EQ(Validate(h, nested(6)).rc, -1);
  }
  unsetenv("LVX_XML_MAX_DEPTH");
}

// Peak resident memory a child process adds while it validates doc (the highest mark reset just
// before), with the card's return code and detail text.
struct ChildRun {
  int rc = 0;
  long peakKb = -1;
  std::string detail;
};

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
  return -1;
}

// One large entity referenced over and over, in content, in an attribute value, through another
// entity, by a name that is not ASCII, from the card's DTD, and in a default value of the
// document's DTD (also one a parameter entity holds): what the references add is bound
// (four times the card and 256 KiB), the card fails with that said, and the parse's peak memory
// stays a small multiple of the card. References that add less pass.
TEST_F(ValidateInput, EntityReferencesAddBoundedText) {
  CardDir dir;
  const std::string big(5000, 'x');
  auto refs = [](const std::string& ref, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += ref;
    return out;
  };
  dir.Write("big.dtd", "<!ELEMENT r ANY><!ELEMENT e ANY><!ATTLIST e k CDATA #IMPLIED>\n<!ENTITY big '" + big + "'>\n");
  const std::string decl = "<!DOCTYPE r [<!ENTITY big '" + big + "'>]>";
  struct Case {
    const char* what;
    std::string doc;
    std::string location;  // the card's DTD, or none
    bool bounded;          // fails at the bound (else valid)
  } cases[] = {
      {"in content", decl + "<r><e>" + refs("&big;", 10000) + "</e></r>", "", true},
      {"in an attribute value", decl + "<r><e k='" + refs("&big;", 10000) + "'/></r>", "", true},
      {"through another entity", "<!DOCTYPE r [<!ENTITY a '" + big + "'><!ENTITY b '" + refs("&a;", 20) +
                                     "'>]><r><e>" + refs("&b;", 1000) + "</e></r>",
       "", true},
      {"by a name that is not ASCII", "<?xml version='1.0' encoding='UTF-8'?><!DOCTYPE r [<!ENTITY \xC3\xA9 '" + big +
                                          "'>]><r><e>" + refs("&\xC3\xA9;", 10000) + "</e></r>",
       "", true},
      {"declared by the card's DTD", "<r><e>" + refs("&big;", 10000) + "</e></r>", dir.path + "/big.dtd", true},
      {"in an attribute list's default", "<!DOCTYPE r [<!ENTITY big '" + big + "'><!ATTLIST e k CDATA '" +
                                             refs("&big;", 10000) + "'>]><r><e/></r>",
       "", true},
      {"in a default that a parameter entity holds", "<!DOCTYPE r [<!ENTITY big '" + big +
                                                         "'><!ENTITY % p \"<!ATTLIST e k CDATA '" +
                                                         refs("&big;", 10000) + "'>\">%p;]><r><e/></r>",
       "", true},
      {"a short entity used often", "<!DOCTYPE r [<!ENTITY co 'Company Name Ltd'>]><r><e>" + refs("&co;", 20000) + "</e></r>",
       "", false},
      {"the large entity a few times", decl + "<r><e k='&big;'>" + refs("&big;", 40) + "</e></r>", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CardHarness h(kTree);
      h.Card("");
      // Validation only for the card's DTD (without validation it is not read).
      if (c.location.empty()) h.CardInfo().bValidation = 4;
      snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", c.location.c_str());
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = StatusKb("VmHWM:");
      Outcome o = Validate(h, c.doc);
      const long peak = StatusKb("VmHWM:") - before;
      const std::string report = std::to_string(o.rc) + " " + std::to_string(peak) + " " + o.detail.substr(0, 400);
      (void)!write(fds[1], report.data(), report.size());
      _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ChildRun r;
    std::istringstream in(report);
    in >> r.rc >> r.peakKb;
    r.detail.assign(std::istreambuf_iterator<char>(in), {});
    SCOPED_TRACE(r.detail);
    const long cardKb = static_cast<long>(c.doc.size() / 1024) + 1;
    if (c.bounded) {
      EXPECT_EQ(r.rc, -1);
      EXPECT_NE(r.detail.find("the document's entity references add more than"), std::string::npos);
    } else {
      EXPECT_EQ(r.rc, 0);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own bookkeeping would dwarf the parse's.
    EXPECT_LT(r.peakKb, 4096 + 40 * cardKb) << "card of " << cardKb << " KiB";
#endif
    RecordProperty(std::string("peak_kb_") + c.what, std::to_string(r.peakKb));
    std::cout << c.what << ": card " << cardKb << " KiB, peak +" << r.peakKb << " KiB, rc " << r.rc << "\n";
  }
}

TEST_F(ValidateInput, ReadCallbackFailuresEndTheCardNotTheProcess) {
  {
    CardHarness h(kTree);
    int calls = 0;
    h.onRead = [&calls] {
      if (++calls > 1) throw std::runtime_error("engine read failed");
    };
    h.chunk = 8;
    Outcome o = Validate(h, "<r><e k='1'/><e k='2'/></r>");
    EXPECT_EQ(o.rc, -8);
    EXPECT_EQ(o.message, "XMLParser: Unexpected parser error.");
  }
  {
    // An engine that answers 0 early: the data ends there.
    CardHarness h(kTree);
    h.Card("");
    h.chunk = 4;
    int calls = 0;
    h.onRead = [&h, &calls] {
      if (++calls > 2) h.chunk = 0;  // then the harness hands out everything...
    };
    Outcome o = Validate(h, "<r><e/></r>");
    EXPECT_EQ(o.rc, 0);
  }
}

// The run log of a map that asks for one: one Card element with every object, the status and
// the return code, in a file that is well-formed XML.
TEST_F(ValidateInput, RunLogRecordsTheObjectModel) {
  CardDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  for (const char* base : {"", "orders.qmc"}) {
    CardHarness h(kTree);
    h.Card("");
    h.instance()->mapData->logFlags |= LVX_MAP_LOG_PARSE;
    snprintf(h.instance()->logBaseName, sizeof h.instance()->logBaseName, "%s", base);
    Outcome o = Validate(h, "<r a='xy'><e k='vv'/>t</r>");
    h.instance()->mapData->logFlags &= static_cast<uint8_t>(~LVX_MAP_LOG_PARSE);
    ASSERT_EQ(o.rc, 0);
    const std::string file = dir.path + "/" + (*base ? "orders_log.xml" : "cvlParserLog_log.xml");
    std::ifstream in(file);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(log);
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
    // The card's name from the map's card-name pool.
    EXPECT_NE(log.find("<Card Name=\"card\">\n<InputName size=\"26\" BaseOffset=\"0\">card0</InputName>\n"
                       "<!-- Building the object model. -->\n"),
              std::string::npos);
    EXPECT_NE(log.find("<TypeName>k</TypeName>\n\t\t\t\t<Type>8</Type>\n\t\t\t\t<ParentType>7</ParentType>"),
              std::string::npos);
    EXPECT_NE(log.find("<DocumentType>XML_ATTRIBUTE</DocumentType>\n\t\t\t\t<LogicalOffset>16</LogicalOffset>"
                       "\n\t\t\t\t<LogicalLength>0</LogicalLength>\n\t\t\t\t<Length>2</Length>"),
              std::string::npos);
    EXPECT_NE(log.find("<StatusMessage>XMLParser: XML data is valid.</StatusMessage>\n<DetailedStatusMessage>\n"
                       "</DetailedStatusMessage>\n<ReturnCode>0</ReturnCode>\n</Card>\n</XMLRunLog>"),
              std::string::npos);
  }
  ASSERT_EQ(chdir(old), 0);
}

// Names and messages in the run log come from outside: an input name and a detail text holding
// markup characters, bytes that are no UTF-8 and a control character leave the file one
// well-formed document (xmllint), with the texts escaped.
TEST_F(ValidateInput, RunLogStaysOneXmlDocument) {
  CardDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  CardHarness h(kTree);
  h.Card("");
  h.CardInfo().bValidation = 4;
  h.instance()->mapData->logFlags |= LVX_MAP_LOG_PARSE;
  // The card's input name, once the engine has been asked for its data (before the log opens).
  h.onRead = [&h] {
    snprintf(h.instance()->dataStateRecord->inputName, sizeof h.instance()->dataStateRecord->inputName, "%s",
             "in&<put\xff\x01 \"x\".xml");
  };
  Outcome o = Validate(h, "<!DOCTYPE r [<!ENTITY x SYSTEM \"a&b<c\">]><r><e>&x;</e></r>");
  h.instance()->mapData->logFlags &= static_cast<uint8_t>(~LVX_MAP_LOG_PARSE);
  EXPECT_EQ(o.rc, 2) << o.detail;
  const std::string file = dir.path + "/cvlParserLog_log.xml";
  std::ifstream in(file);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  SCOPED_TRACE(log);
  EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
  EXPECT_NE(log.find(">in&amp;&lt;put?? \"x\".xml</InputName>"), std::string::npos);
  EXPECT_NE(log.find("Warning: \"a&amp;b&lt;c\" is not read"), std::string::npos);
  ASSERT_EQ(chdir(old), 0);
}

// Run by strace_check.sh under strace: between the two marker files it opens, the parses may
// open nothing outside the card's folder and connect nowhere.
TEST_F(ValidateInput, TouchesOnlyTheCardFolder) {
  const char* folder = getenv("LVX_STRACE_DIR");
  if (!folder) GTEST_SKIP() << "run by strace_check.sh";
  const std::string dir = folder;
  std::ofstream(dir + "/ints.xsd") << kIntSchema;
  std::ofstream(dir + "/beside.ent") << "from beside";
  mapPath = dir + "/m.qmc";
  std::ofstream(dir + "/BEGIN").put('\n');
  {
    schema = "ints.xsd";
    CardHarness h(kIntTree);
    // The card's schema is the grammar of no namespace: the document's hint is not even looked at.
    Outcome o = Validate(h, "<r" + kXsi + " xsi:noNamespaceSchemaLocation='http://127.0.0.1:9/evil.xsd'><i>1</i></r>");
    EXPECT_EQ(o.rc, 0) << o.detail;
  }
  {
    schema.clear();
    CardHarness h(kTree);
    h.Card("");
    h.CardInfo().bValidation = 4;
    snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s/ints.xsd", dir.c_str());
    Outcome o = Validate(h,
                         "<!DOCTYPE r SYSTEM 'http://127.0.0.1:9/r.dtd' [<!ENTITY a SYSTEM 'beside.ent'>"
                         "<!ENTITY b SYSTEM '/etc/hostname'><!ENTITY c SYSTEM 'file:///etc/passwd'>]>"
                         "<r><e>&a;&b;&c;</e></r>");
    EXPECT_EQ(o.rc, 2) << o.detail;
  }
  {
    // The card's DTD for a document without a DOCTYPE, with one parameter entity beside it and
    // one elsewhere.
    std::ofstream(dir + "/mod.ent") << "<!ENTITY co 'two'>";
    std::ofstream(dir + "/r.dtd") << "<!ELEMENT r (i*)><!ELEMENT i (#PCDATA)><!ENTITY % a SYSTEM 'mod.ent'>%a;"
                                     "<!ENTITY % b SYSTEM '/etc/hostname'>%b;";
    schema.clear();
    CardHarness h(kIntTree);
    h.Card("");
    snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s/r.dtd", dir.c_str());
    Outcome o = Validate(h, "<r><i>1</i></r>");
    EXPECT_EQ(o.rc, 2) << o.detail;
  }
  std::ofstream(dir + "/END").put('\n');
}

}  // namespace
