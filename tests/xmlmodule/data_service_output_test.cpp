// The engine's output traversal handed to a data service in C through the module loaded by name:
// events are forwarded by the kind of the engine's current item, and the first element with a
// prefix brings the card's namespace declarations along, each as an element with its URI as data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/xds_engine_traversal.h"
#include "tests/xmlmodule/xds_test_service.h"
#include "tests/xmlmodule/xml_card_fixture.h"

using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;
using Traversal = lvx::testing::XdsTraversal;

namespace {

class DataServiceOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.InitiateLibrary(nullptr), 0); }
  void TearDown() override { m.TerminateLibrary(nullptr); }
  XmlModule m;
};

}  // namespace

TEST_F(DataServiceOutput, EventsByKindAndTheDeclarationsOfTheFirstPrefixedElement) {
  XmlCardFixture f(XmlCardFixture::Tree("type element A xml=a\n"), 0, 1);
  f.namespaceList = "urn:x p urn:y";  // urn:x with the prefix p, urn:y the default namespace
  f.info()->validation.traverseOutputFn = &Traversal::Traverse;
  Traversal t;
  t.steps = {
      {'D', 257, 0, "doc", "", nullptr},
      {'<', 259, 1, "a", "p", "urn:x"},  // the first element with a prefix: the declarations follow
      {'<', 259, 2, "b", "p", "urn:x"},  // declarations are out while a is open
      {'c', 259, 2, "b", "p", "urn:x"},
      {'>', 259, 2, "b", "p", "urn:x"},
      {'<', 257, 2, "doc", "", nullptr},  // kinds not passed on: the engine gets 1
      {'>', 293, 2, "x", "", nullptr},
      {'<', 260, 2, "id", "", nullptr},  // an attribute is passed on
      {'>', 260, 2, "id", "", nullptr},
      {'>', 259, 1, "a", "p", "urn:x"},  // a ends: the next prefixed element declares again
      {'<', 3, 1, "c", "p", "urn:x"},
      {'>', 3, 1, "c", "p", "urn:x"},
      {'d', 257, 0, "doc", "", nullptr},
  };
  Traversal::Current() = &t;
  XdsTestService service;
  memset(&service, 0, sizeof service);
  tagExternalDataServiceHandler block;
  memset(&block, 0, sizeof block);
  XdsTestSetOutputCallbacks(&block, &service);
  EXPECT_EQ(m.InitiateOutputTraversal(f.Select(0), &block), 7);  // the engine's result
  Traversal::Current() = nullptr;
  EXPECT_EQ(t.answers, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(t.contextKept);
  EXPECT_EQ(std::string(service.log),
            "startDocument doc attr=0 complex=0 level=0 iteration=1\n"
            "startElement p:a uri=urn:x attr=0 complex=1 level=1 iteration=1\n"
            "startElement p attr=2 complex=0 level=2 iteration=1\n"
            "characters urn:x flag=0\n"
            "endElement p attr=2 complex=0 level=2 iteration=1\n"
            "startElement  attr=2 complex=0 level=2 iteration=1\n"
            "characters urn:y flag=0\n"
            "endElement  attr=2 complex=0 level=2 iteration=1\n"
            "startElement p:b uri=urn:x attr=0 complex=1 level=2 iteration=1\n"
            "characters 1<2 flag=0\n"
            "endElement p:b uri=urn:x attr=0 complex=1 level=2 iteration=1\n"
            "startElement id attr=0 complex=1 level=2 iteration=1\n"
            "endElement id attr=0 complex=1 level=2 iteration=1\n"
            "endElement p:a uri=urn:x attr=0 complex=1 level=1 iteration=1\n"
            "startElement p:c uri=urn:x attr=0 complex=1 level=1 iteration=1\n"
            "startElement p attr=2 complex=0 level=2 iteration=1\n"
            "characters urn:x flag=0\n"
            "endElement p attr=2 complex=0 level=2 iteration=1\n"
            "startElement  attr=2 complex=0 level=2 iteration=1\n"
            "characters urn:y flag=0\n"
            "endElement  attr=2 complex=0 level=2 iteration=1\n"
            "endElement p:c uri=urn:x attr=0 complex=1 level=1 iteration=1\n"
            "endDocument doc attr=0 complex=0 level=0 iteration=1\n");
  m.TerminateMap(f.Select(0));
}

TEST_F(DataServiceOutput, EventsWithoutACallbackOfTheServiceAnswerZero) {
  XmlCardFixture f(XmlCardFixture::Tree("type element A xml=a\n"), 0, 1);
  f.info()->validation.traverseOutputFn = &Traversal::Traverse;
  Traversal t;
  t.steps = {{'D', 257, 0, "doc", "", nullptr}, {'<', 259, 1, "a", "", nullptr}, {'c', 259, 1, "a", "", nullptr},
             {'>', 259, 1, "a", "", nullptr}, {'d', 257, 0, "doc", "", nullptr}};
  Traversal::Current() = &t;
  XdsTestService service;
  memset(&service, 0, sizeof service);
  service.stopAt = 1;  // the service's first callback (its start of document) answers -1
  tagExternalDataServiceHandler block;
  memset(&block, 0, sizeof block);
  XdsTestSetOutputCallbacks(&block, &service);
  block.startElementFn = nullptr;
  block.docCharactersFn = nullptr;
  block.traverseInputFn = &XdsTestTraverseInput;  // not kept: an output traversal has none
  m.InitiateOutputTraversal(f.Select(0), &block);
  Traversal::Current() = nullptr;
  EXPECT_EQ(t.answers, (std::vector<int>{-1, 0, 0, 0, 0}));  // the service's answers reach the engine
  EXPECT_EQ(std::string(service.log),
            "startDocument doc attr=0 complex=0 level=0 iteration=1\n"
            "endElement a attr=0 complex=1 level=1 iteration=1\n"
            "endDocument doc attr=0 complex=0 level=0 iteration=1\n");
  m.TerminateMap(f.Select(0));
}
