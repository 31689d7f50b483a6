// A data service in C feeds an input card: the module loaded by name maps its element events onto
// the card's type tree (groups in between opened, other branches closed above the common
// ancestor) and its character data into the card's stream and the engine's buffer and window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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
    tree = XmlCardFixture::Tree(kTree);
    for (const auto& t : tree.types) names.push_back(t.name);
    objects.names = &names;
    f = std::make_unique<XmlCardFixture>(tree, 1, 0);
    map = f->AttachPlatformMap();
    ASSERT_NE(map, nullptr);
    f->info()->context[1] = reinterpret_cast<uintptr_t>(&objects);
    f->info()->validation.beginObjectFn = &XdsObjects::Begin;
    f->info()->validation.endObjectFn = &XdsObjects::End;
    UseBuffer(100);
  }
  void TearDown() override {
    if (f) m.TerminateMap(Exit());
    m.TerminateLibrary(nullptr);
  }

  // The engine's input buffer of size bytes, its window not yet set.
  void UseBuffer(uint32_t size) {
    f->Select(0, std::string(size, ' '));
    f->instance()->windowStart = f->instance()->windowEnd = 0;
  }
  tagExitParamStruct* Exit() { return f->exit(); }

  // Pushes the events through the C service, whose traversal then answers traversalAnswer; the
  // answers of the events (ValidateXDSInput's in validated).
  std::vector<int> Push(const std::vector<XdsTestEvent>& events, int traversalAnswer = 0) {
    memset(&service, 0, sizeof service);
    service.traversalAnswer = traversalAnswer;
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
    validated = m.ValidateXDSInput(e);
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
  int validated = 0;
};

XdsTestEvent S() { return {'S', nullptr, nullptr, nullptr, 0}; }
XdsTestEvent E() { return {'E', nullptr, nullptr, nullptr, 0}; }
XdsTestEvent Open(const char* name, const char* ns = "") { return {'<', name, ns, nullptr, 0}; }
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

TEST_F(DataServiceInput, CharacterDataGrowsTheBufferAndMovesTheWindow) {
  // 10 bytes into an 8-byte buffer: it grows (to 12), the window stays 0..8, the data at its start.
  UseBuffer(8);
  EXPECT_EQ(Push({S(), Text("0123456789")}), (std::vector<int>{0, 0}));
  InstanceSet* in = f->instance();
  EXPECT_EQ(in->windowStart, 0u);
  EXPECT_EQ(in->windowEnd, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in->inputBuffer), 10), "0123456789");
  // The next traversal counts from 0 (the last one left its document open).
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
  UseBuffer(100);
  in = f->instance();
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

TEST_F(DataServiceInput, AFailedTraversalIsReportedAndTheNextStartsClean) {
  // The service fails halfway through its document; then a service with a whole document; then
  // no service at all.
  EXPECT_EQ(Push({S(), Open("a"), Text("xy"), Open("b")}, -1), (std::vector<int>{0, 0, 0, -1}));
  EXPECT_EQ(validated, -1);
  EXPECT_EQ(Push({S(), Open("b"), Text("1"), Close("b"), Close("root"), E()}), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(validated, 0);
  EXPECT_EQ(objects.lines, (std::vector<std::string>{
                               "begin Root@0 id=1", "begin Seq@0 id=2", "begin A@0 id=3",  // the failed card
                               // The next one ends none of them, starts at offset 0 and opens its
                               // own groups again.
                               "begin Root@0 id=4", "begin Seq@0 id=5", "begin G@0 id=6", "begin B@0 id=7",
                               "end id=7 length=1", "end id=6 length=1", "end id=5 length=1", "end id=4 length=1",
                           }));
  // A service that answers 1, and a card with nothing bound.
  EXPECT_EQ(Push({S(), E()}, 1), (std::vector<int>{0, 0}));
  EXPECT_EQ(validated, -1);
  tagExternalDataServiceHandler none;
  memset(&none, 0, sizeof none);
  EXPECT_EQ(m.InitiateInputTraversal(Exit(), &none), 0);
  EXPECT_EQ(m.ValidateXDSInput(Exit()), -1);
}

TEST_F(DataServiceInput, NamesAreTakenInUtf8AndNullOrEmptyNamesAreRefused) {
  struct Case {
    const char* name;
    const char* ns;
    int answer;
    const char* opened;  // the element's object, when one is opened
  } cases[] = {
      {"caf\xC3\xA9", "", 0, "Cafe"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", nullptr, 0, "Kanji"},
      {"\xF0\x90\x80\x80x", "", 0, "Wide"},              // U+10000 in four bytes
      {"\xED\xA0\x80\xED\xB0\x80x", "", 0, "Wide"},      // the same as Java's modified UTF-8 writes it
      {"a", "urn:\xC3\xA9", 0, "Accented"},
      {"caf\xE9", "", -1, nullptr},                         // Latin-1 is not UTF-8
      {"caf\xC3", "", -1, nullptr},                         // a sequence cut short
      {"\xC1\xA1", "", -1, nullptr},                       // an overlong "a"
      {nullptr, nullptr, -1, nullptr},
      {"", "", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    objects.lines.clear();
    const uint32_t root = objects.next + 1;
    const std::vector<int> rc = Push({S(), Open(c.name, c.ns), Close(c.name), E()});
    EXPECT_EQ(rc[1], c.answer);
    std::vector<std::string> want = {"begin Root@0 id=" + std::to_string(root)};
    if (c.opened) {
      want.push_back("begin Seq@0 id=" + std::to_string(root + 1));
      want.push_back(std::string("begin ") + c.opened + "@0 id=" + std::to_string(root + 2));
      want.push_back("end id=" + std::to_string(root + 2) + " length=0");
      want.push_back("end id=" + std::to_string(root + 1) + " length=0");
    }
    want.push_back("end id=" + std::to_string(root) + " length=0");
    EXPECT_EQ(objects.lines, want);
  }
}

namespace {

// A service whose traversal hands one event to a thread of its own and waits for its answer, as
// an adapter that pushes from a worker would; the thread's answers land in answers.
struct ForeignPusher {
  XmlModule* m;
  tagExitParamStruct* exit;
  std::mutex lock;
  std::condition_variable done;
  std::vector<int> answers;
  std::thread worker;

  void Push() {
    int a = m->StartDocument(exit);
    int b = m->StartElement(exit, "a", "");
    std::lock_guard<std::mutex> hold(lock);
    answers = {a, b};
    done.notify_all();
  }

  static int Traverse(tagExternalDataServiceHandler* block) {
    auto* p = static_cast<ForeignPusher*>(block->userContext);
    p->worker = std::thread([p] { p->Push(); });
    std::unique_lock<std::mutex> hold(p->lock);
    // Only a refusal that waited would need the time; the answer comes at once.
    p->done.wait_for(hold, std::chrono::seconds(20), [p] { return !p->answers.empty(); });
    return 0;
  }
};

}  // namespace

TEST_F(DataServiceInput, AnEventFromAnotherThreadIsRefusedAndNeverReachesAMapThatEnded) {
  ForeignPusher p{&m, Exit(), {}, {}, {}, {}};
  tagExternalDataServiceHandler block;
  memset(&block, 0, sizeof block);
  block.userContext = &p;
  block.traverseInputFn = &ForeignPusher::Traverse;
  ASSERT_EQ(m.InitiateInputTraversal(Exit(), &block), 0);
  m.ValidateXDSInput(Exit());
  // The engine ends the map right after the traversal, as a run's end does.
  m.TerminateMap(Exit());
  p.worker.join();
  EXPECT_EQ(p.answers, (std::vector<int>{-1, -1}));
  // After the run: the engine has freed the card's records (parser info, instance); an event
  // that comes now, with the exit block the pusher kept, reads none of them.
  tagExitParamStruct kept = *Exit();
  f.reset();
  int lateAnswer = 0;
  std::thread late([&] { lateAnswer = m.StartDocument(&kept); });
  late.join();
  EXPECT_EQ(lateAnswer, -1);
  EXPECT_TRUE(objects.lines.empty());
}
