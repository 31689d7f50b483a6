// The engine's output traversal handed to a data service in C through the module loaded by name:
// events are forwarded by the kind of the engine's current item, and the first element with a
// prefix brings the card's namespace declarations along, each as an element with its URI as data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/xds_test_service.h"
#include "tests/xmlmodule/xml_card_fixture.h"

using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;

namespace {

// One step of the engine's traversal: the event, the kind and level of the engine's item.
struct Step {
  char event;  // 'D' start of document, 'd' its end, '<' start of element, '>' its end, 'c' data
  uint16_t kind;
  int level;
  const char* name;
  const char* prefix;
  const char* uri;
};

struct Traversal {
  std::vector<Step> steps;
  std::vector<int> answers;
  bool contextKept = true;
};
Traversal* gTraversal = nullptr;

tagXDSItemInformation* Item(const Step& s) {
  const size_t n = strlen(s.prefix);
  auto* item = static_cast<tagXDSItemInformation*>(calloc(1, sizeof(tagXDSItemInformation) + n + 1));
  memcpy(item->typePrefix, s.prefix, n);
  item->typeName = s.name;
  item->typeUri = s.uri;
  item->level = s.level;
  item->iteration = 1;
  item->isComplex = s.event == '<' || s.event == '>';
  return item;
}

// Plays the engine: sets its current item's kind and level and calls the block's procedures.
int Traverse(tagExternalDataServiceHandler* block) {
  auto* in = static_cast<InstanceSet*>(block->instance);
  void* handler = block->userContext;
  for (const Step& s : gTraversal->steps) {
    in->outputItemKind = s.kind;
    in->outputItemLevel = static_cast<uint16_t>(s.level);
    tagXDSItemInformation* item = Item(s);
    int rc = -100;
    char data[] = "1<2";
    switch (s.event) {
      case 'D': rc = block->startDocumentFn(block, item); break;
      case 'd': rc = block->endDocumentFn(block, item); break;
      case '<': rc = block->startElementFn(block, item); break;
      case '>': rc = block->endElementFn(block, item); break;
      case 'c': rc = block->docCharactersFn(block, item, data, 3, 0); break;
    }
    free(item);
    gTraversal->answers.push_back(rc);
    gTraversal->contextKept = gTraversal->contextKept && block->userContext == handler;
  }
  return 7;
}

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
  f.info()->validation.traverseOutputFn = &Traverse;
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
  gTraversal = &t;
  XdsTestService service;
  memset(&service, 0, sizeof service);
  tagExternalDataServiceHandler block;
  memset(&block, 0, sizeof block);
  XdsTestSetOutputCallbacks(&block, &service);
  EXPECT_EQ(m.InitiateOutputTraversal(f.Select(0), &block), 7);  // the engine's result
  gTraversal = nullptr;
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
  f.info()->validation.traverseOutputFn = &Traverse;
  Traversal t;
  t.steps = {{'D', 257, 0, "doc", "", nullptr}, {'<', 259, 1, "a", "", nullptr}, {'c', 259, 1, "a", "", nullptr},
             {'>', 259, 1, "a", "", nullptr}, {'d', 257, 0, "doc", "", nullptr}};
  gTraversal = &t;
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
  gTraversal = nullptr;
  EXPECT_EQ(t.answers, (std::vector<int>{-1, 0, 0, 0, 0}));  // the service's answers reach the engine
  EXPECT_EQ(std::string(service.log),
            "startDocument doc attr=0 complex=0 level=0 iteration=1\n"
            "endElement a attr=0 complex=1 level=1 iteration=1\n"
            "endDocument doc attr=0 complex=0 level=0 iteration=1\n");
  m.TerminateMap(f.Select(0));
}
