// A data service in C feeds an input card: the module loaded by name maps its element events onto
// the card's type tree (groups in between opened, other branches closed above the common
// ancestor) and its character data into the card's stream and the engine's buffer and window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lvx/cardinfo.h"
#include "platform/qpi/allocator.h"
#include "platform/qpi/qpi.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/xds_engine_objects.h"
#include "tests/xmlmodule/xds_test_service.h"
#include "tests/xmlmodule/xml_card_fixture.h"

using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;

namespace {

using lvx::testing::XdsObjects;

const char* const kTree = lvx::testing::kXdsTree;

class DataServiceInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
    objects.names = &names;
    UseTree(kTree);
  }
  // The card's map with the tree of the text form, an input buffer of 100 bytes.
  void UseTree(const char* text) {
    tree = XmlCardFixture::Tree(text);
    names.clear();
    for (const auto& t : tree.types) names.push_back(t.name);
    f = std::make_unique<XmlCardFixture>(tree, 1, 0);
    map = f->AttachPlatformMap();
    ASSERT_NE(map, nullptr);
    f->info()->context[1] = reinterpret_cast<uintptr_t>(&objects);
    f->info()->validation.beginObjectFn = &XdsObjects::Begin;
    f->info()->validation.endObjectFn = &XdsObjects::End;
    UseBuffer(100);
  }
  void TearDown() override {
    m.TerminateMap(Exit());
    m.TerminateLibrary(nullptr);
  }

  // The engine's input buffer of size bytes, its window not yet set.
  void UseBuffer(uint32_t size) {
    f->Select(0, std::string(size, ' '));
    f->instance()->windowStart = f->instance()->windowEnd = 0;
  }
  tagExitParamStruct* Exit() { return f->exit(); }

  // Pushes the events through the C service; the answers of the events.
  std::vector<int> Push(const std::vector<XdsTestEvent>& events) {
    memset(&service, 0, sizeof service);
    service.startDocument = m.StartDocument;
    service.endDocument = m.EndDocument;
    service.startElement = m.StartElement;
    service.endElement = m.EndElement;
    service.docCharacters = m.DocCharacters;
    service.events = events.data();
    service.count = static_cast<int>(events.size());
    tagExternalDataServiceHandler block;
    memset(&block, 0, sizeof block);
    block.userContext = &service;
    block.traverseInputFn = &XdsTestTraverseInput;
    tagExitParamStruct* e = Exit();
    EXPECT_EQ(m.InitiateInputTraversal(e, &block), 0);
    m.ValidateXDSInput(e);
    return std::vector<int>(service.results, service.results + events.size());
  }

  std::string Stream() {
    QPIOBJECT card = nullptr, adapter = nullptr, stream = nullptr;
    qpiMapGetInputCardObject(map, 1, &card);
    qpiCardGetAdapterObject(card, &adapter);
    qpiPropertyGetObject(adapter, QPI_PROP_INPUT_STREAM, 0, &stream);
    uint32_t size = 0;
    qpiStreamGetSize(stream, &size);
    std::string out(size, '\0');
    qpiStreamSeek(stream, 0, 0);
    uint32_t got = 0;
    qpiStreamRead(stream, out.data(), size, &got);
    return out;
  }

  XmlModule m;
  lvx::engine::TypeTree tree;
  std::vector<std::string> names;
  XdsObjects objects;
  std::unique_ptr<XmlCardFixture> f;
  QPIOBJECT map = nullptr;
  XdsTestService service;
};

XdsTestEvent S() { return {'S', nullptr, nullptr, nullptr, 0}; }
XdsTestEvent E() { return {'E', nullptr, nullptr, nullptr, 0}; }
XdsTestEvent Open(const char* name) { return {'<', name, "", nullptr, 0}; }
XdsTestEvent Close(const char* name) { return {'>', name, "", nullptr, 0}; }
XdsTestEvent Text(const char* data) { return {'c', nullptr, nullptr, data, static_cast<int>(strlen(data))}; }

}  // namespace

TEST_F(DataServiceInput, ElementsBecomeObjectsOnTheTree) {
  const std::vector<int> rc = Push({S(), Open("root"), Open("a"), Text("xy"), Close("a"), Open("b"), Text("123"),
                                    Close("b"), Open("c"), Close("c"), Open("a"), Text("z"), Close("a"),
                                    Open("nothing"), Close("root"), E()});
  EXPECT_EQ(rc, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}));
  EXPECT_EQ(objects.lines, (std::vector<std::string>{
                               "begin Root@0 id=1",  // the document opens the root; <root> is that type itself
                               "begin Seq@0 id=2",   // the group between root and a, first
                               "begin A@0 id=3", "end id=3 length=2",
                               "begin G@2 id=4",     // another group below the open Seq
                               "begin B@2 id=5", "end id=5 length=3",
                               "begin C@5 id=6",     // a sibling in the open group opens only itself
                               "end id=6 length=0",
                               "end id=4 length=3",  // back in Seq's other branch: G ends first
                               "begin A@5 id=7", "end id=7 length=1",
                               "end id=2 length=6",  // </root> closes what is open, then the root
                               "end id=1 length=6",
                           }));
  EXPECT_EQ(Stream(), "xy123z");
  InstanceSet* in = f->instance();
  EXPECT_EQ(in->cardDataRecords[in->currentDataRecord].dataSize, 6u);
  EXPECT_EQ(in->dataStateRecord->dataStateFlags & 0x08, 0x08);
}

TEST_F(DataServiceInput, EventsWithoutAnOpenElementAndAnEmptyDocumentEnd) {
  // An end with nothing open, a start with nothing open, a negative length: refused.
  XdsTestEvent bad = {'c', nullptr, nullptr, "x", -1};
  EXPECT_EQ(Push({Close("a"), Open("a"), bad, E()}), (std::vector<int>{-1, -1, -1, 0}));
  InstanceSet* in = f->instance();
  EXPECT_EQ(in->cardDataRecords[in->currentDataRecord].dataSize, 0u);
  EXPECT_EQ(in->dataStateRecord->dataStateFlags & 0x08, 0x08);  // the end of data is still reported
  EXPECT_TRUE(objects.lines.empty());
  // An unknown element leaves the stack as it was: its end closes the innermost open element.
  EXPECT_EQ(Push({S(), Open("a"), Open("zz"), Close("zz"), Text("q"), Close("root"), E()}),
            (std::vector<int>{0, 0, -1, 0, 0, 0, 0}));
  EXPECT_EQ(objects.lines, (std::vector<std::string>{"begin Root@0 id=1", "begin Seq@0 id=2", "begin A@0 id=3",
                                                     "end id=3 length=0", "end id=2 length=1",
                                                     "end id=1 length=1"}));
}

// A tree with a cycle away from where the search for an element starts (an element type among
// its own members): an element that no type stands for is refused, and the search ends.
TEST_F(DataServiceInput, AnUnknownElementOnATreeWithACycleIsRefused) {
  m.TerminateMap(Exit());
  UseTree("type element Root xml=root members=E\n"
          "type element E xml=e members=S\n"
          "type element S xml=s members=S\n");
  EXPECT_EQ(Push({S(), Open("root"), Open("e"), Open("zz"), Open("s"), Close("s"), Close("e"), Close("root"), E()}),
            (std::vector<int>{0, 0, 0, -1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(objects.lines.size(), 6u);
}

TEST_F(DataServiceInput, CharacterDataGrowsTheBufferAndMovesTheWindow) {
  // 10 bytes into an 8-byte buffer: it grows (to 12), the window stays 0..8, the data at its start.
  UseBuffer(8);
  EXPECT_EQ(Push({S(), Text("0123456789")}), (std::vector<int>{0, 0}));
  InstanceSet* in = f->instance();
  EXPECT_EQ(in->windowStart, 0u);
  EXPECT_EQ(in->windowEnd, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in->inputBuffer), 10), "0123456789");
  m.EndDocument(Exit());  // the next document counts from 0
  // Two pieces of 60 into 100 bytes, then 30: the window moves to 60..160, the second piece lands
  // at the buffer's start and the third at 60.
  UseBuffer(100);
  const std::string a(60, 'a'), b(60, 'b'), c(30, 'c');
  EXPECT_EQ(Push({Text(a.c_str()), Text(b.c_str()), Text(c.c_str())}), (std::vector<int>{0, 0, 0}));
  in = f->instance();
  EXPECT_EQ(in->windowStart, 60u);
  EXPECT_EQ(in->windowEnd, 160u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in->inputBuffer), 90), b + c);
  // A growth that fails keeps the old buffer, and nothing of the piece is taken.
  uint8_t* before = in->inputBuffer;
  const std::string big(150, 'd');
  GlobalAllocTestFailNext(1);
  EXPECT_EQ(Push({Text(big.c_str()), Text("e")}), (std::vector<int>{-1, 0}));
  GlobalAllocTestFailNext(0);
  EXPECT_EQ(f->instance()->inputBuffer, before);
  EXPECT_EQ(Stream(), "0123456789" + a + b + c + "e");
}

TEST_F(DataServiceInput, ACardWithoutItsPlatformObjectsRefusesCharacterData) {
  tagExternalDataServiceHandler block;
  memset(&block, 0, sizeof block);
  tagExitParamStruct* e = Exit();
  e->pMapObject = nullptr;
  EXPECT_NE(m.InitiateInputTraversal(e, &block), 0);  // the platform's status
  EXPECT_EQ(m.DocCharacters(e, "x", 1), -1);
  e->pMapObject = map;
  EXPECT_EQ(Stream(), "");
}
