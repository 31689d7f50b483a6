// The XML parser module loaded by name (dlopen), as the launcher loads it: the registry of
// per-instance maps, the module lock, the card procedures' failures, the design-time procedures,
// the map the module builds for a real schema, and many threads at once.
#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the heap in use (its public interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/xml_card_fixture.h"
#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/xml_kinds.h"

using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;

namespace {

const char* const kTree =
    "type element Root xml=root ns=urn:a members=Id,Child\n"
    "type attribute Id xml=id\n"
    "type element Child xml=child\n";

std::string Message(const tagExitParamStruct* e) { return std::string(e->szMessage, strnlen(e->szMessage, 99)); }

// The card's detail text, freed as the caller must.
std::string TakeDetail(tagExitParamStruct* e) {
  std::string text = e->pOutData ? std::string(static_cast<const char*>(e->pOutData), e->dwOutLen) : "(none)";
  free(e->pOutData);
  e->pOutData = nullptr;
  e->dwOutLen = 0;
  return text;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.InitiateLibrary(nullptr), 0); }
  void TearDown() override { m.TerminateLibrary(nullptr); }
  XmlModule m;
};

TEST_F(ModuleTest, OneMapPerInstanceAndItsHandlerReinitialisedWithEachBlock) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  tagExitParamStruct first = *f.exit(), second = *f.exit();
  CoreEngineHandler* h = m.GetCoreEngineHandler(&first, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(f.info()->currentHandler, h);
  EXPECT_EQ(h->fExitParams, &first);
  CvlMap* map = h->fMap;
  EXPECT_EQ(m.GetCoreEngineHandler(&second, 0), h);
  EXPECT_EQ(h->fExitParams, &second);
  EXPECT_EQ(h->fMap, map);
  // Other kinds are other handlers of the same map; the kind's low 8 bits count.
  CoreEngineHandler* input = m.GetCoreEngineHandler(&second, 1);
  ASSERT_NE(input, nullptr);
  EXPECT_NE(input, h);
  EXPECT_EQ(input->fMap, map);
  EXPECT_EQ(m.GetCoreEngineHandler(&second, 0x100), h);
  EXPECT_EQ(m.GetCoreEngineHandler(&second, 3), nullptr);
  EXPECT_EQ(m.GetCoreEngineHandler(&second, 7), nullptr);
}

TEST_F(ModuleTest, TwoInstancesAreIndependent) {
  XmlCardFixture a(XmlCardFixture::Tree(kTree), 1, 0), b(XmlCardFixture::Tree(kTree), 1, 0);
  CoreEngineHandler* ha = m.GetCoreEngineHandler(a.exit(), 0);
  CoreEngineHandler* hb = m.GetCoreEngineHandler(b.exit(), 0);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha->fMap, hb->fMap);
  EXPECT_EQ(m.TerminateMap(a.exit()), 0);
  a.info()->itemType = 1;
  b.info()->itemType = 1;
  EXPECT_EQ(m.HandleGroupEnd(b.exit()), cvl::XML_ELEMENT);  // b still works
  EXPECT_EQ(m.GetCoreEngineHandler(b.exit(), 0), hb);
  // a's next call starts from a fresh map.
  EXPECT_EQ(m.HandleGroupEnd(a.exit()), cvl::XML_ELEMENT);
  EXPECT_EQ(m.HandleXMLFreeInstance(a.exit()), 0);
  EXPECT_EQ(m.HandleXMLFreeInstance(b.exit()), 0);
}

TEST_F(ModuleTest, TerminatingAnInstanceWithoutAMapDoesNothing) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  EXPECT_EQ(m.TerminateMap(f.exit()), 0);  // no registry yet
  XmlCardFixture other(XmlCardFixture::Tree(kTree), 1, 0);
  ASSERT_NE(m.GetCoreEngineHandler(other.exit(), 0), nullptr);
  EXPECT_EQ(m.TerminateMap(f.exit()), 0);  // a registry without this instance
  EXPECT_EQ(m.HandleXMLFreeInstance(f.exit()), 0);
  other.info()->itemType = 2;
  EXPECT_EQ(m.HandleGroupEnd(other.exit()), cvl::XML_ATTRIBUTE);
}

// Bytes the process's heap holds in use now (the sanitizer's count where it keeps freed blocks
// aside for a while).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(ModuleTest, TypeToByteArrayKeepsNothingOfTheDescriptionsItRead) {
  const XMLCh* text = reinterpret_cast<const XMLCh*>(
      u"<type schemaName=\"order\" namespace=\"urn:x\" schemaType=\"OrderType\" key=\"42\" mixed=\"true\"/>");
  uint8_t form[256];
  const uint16_t length = m.TypeToByteArray(text, form, sizeof form, 0);
  ASSERT_GT(length, 12u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(m.TypeToByteArray(text, form, sizeof form, i % 2), length);
  const size_t before = HeapInUse();
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(m.TypeToByteArray(text, form, sizeof form, i % 2), length);
  // A parser that kept each document would hold several KB per call, over 100 MB here.
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + 2 * 1024 * 1024) << "before " << before << ", after " << after;
}

TEST_F(ModuleTest, LibraryEndWithLiveInstancesThenAFreshStart) {
  std::vector<std::unique_ptr<XmlCardFixture>> cards;
  for (int i = 0; i < 5; ++i) {
    cards.push_back(std::make_unique<XmlCardFixture>(XmlCardFixture::Tree(kTree), 1, 0));
    for (int kind = 0; kind < 3; ++kind) ASSERT_NE(m.GetCoreEngineHandler(cards.back()->exit(), kind), nullptr);
  }
  // A design-time conversion leaves its shared parser and transcoder behind too.
  uint8_t form[64];
  EXPECT_EQ(m.TypeToByteArray(reinterpret_cast<const XMLCh*>(u"<t schemaName=\"a\"/>"), form, sizeof form, 1), 16u);
  EXPECT_EQ(m.TerminateLibrary(nullptr), 0);  // deletes every map and handler (the leak check sees it)
  // Until the library starts again, card procedures answer -4 without touching Xerces-C.
  tagExitParamStruct* e = cards[0]->exit();
  m.ValidateXMLInput(e);
  EXPECT_EQ(e->lRC, -4);
  EXPECT_EQ(Message(e), "XMLParser: Error initializing XMLKT library.");
  EXPECT_EQ(m.GetCoreEngineHandler(e, 0), nullptr);
  EXPECT_EQ(m.StartDocument(e), -1);
  EXPECT_EQ(m.TerminateMap(e), 0);
  EXPECT_EQ(m.TypeToByteArray(reinterpret_cast<const XMLCh*>(u"<t/>"), form, sizeof form, 0), 0u);

  ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
  CoreEngineHandler* h = m.GetCoreEngineHandler(e, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->fMap->fHandlers[1], nullptr);  // a new map: the old one's other handlers are gone
  cards[0]->info()->itemType = 1;
  EXPECT_EQ(m.HandleGroupEnd(e), cvl::XML_ELEMENT);
}

TEST_F(ModuleTest, ACardWhoseTablesDoNotHoldItFailsWithTypeErrors) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  f.instance()->currentCardNumber = 5;  // beyond the one-card table
  tagExitParamStruct* e = f.exit();
  m.ValidateXMLInput(e);
  EXPECT_EQ(e->lRC, -13);
  EXPECT_EQ(Message(e), "XMLParser: Input type contains errors.");
  EXPECT_EQ(TakeDetail(e), "card slot beyond the map's card table");
  e->lRC = 0;
  EXPECT_EQ(m.HandleGroupEnd(e), 0);
  EXPECT_EQ(e->lRC, -13);
  EXPECT_EQ(TakeDetail(e), "card slot beyond the map's card table");
  EXPECT_EQ(m.GetCoreEngineHandler(e, 0), nullptr);
  // A block without parser info is refused as invalid input.
  tagExitParamStruct bare{};
  m.GetXmlSyntax(&bare);
  EXPECT_EQ(bare.lRC, -3);
}

TEST_F(ModuleTest, ACardWhoseStoredTypeFormIsCutShortFailsNamingIt) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  // The XML-name entry of Child (type 3, the third entry): its length word says 5 bytes.
  const CompiledMapData* d = f.instance()->mapData;
  uint8_t* entry = d->xmlNamePool + (static_cast<size_t>(d->typeTable[3].xmlNameNumber - 1) << d->xmlNameShift);
  const uint8_t length[2] = {entry[0], entry[1]};
  entry[0] = 5;
  entry[1] = 0;
  tagExitParamStruct* e = f.exit();
  m.ValidateXMLInput(e);
  EXPECT_EQ(e->lRC, -13);
  EXPECT_EQ(TakeDetail(e), "stored form of type 3 refused: name (12 bytes at byte 2) runs past the end of a form of 5 bytes");
  EXPECT_EQ(m.GetCoreEngineHandler(e, 0), nullptr);
  // Once the entry is sound again the same card builds.
  entry[0] = length[0];
  entry[1] = length[1];
  CoreEngineHandler* h = m.GetCoreEngineHandler(e, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->fMap->getType(3), nullptr);
}

// A data service that pushes its document's events back through the module's procedures on
// the traversing thread, while another thread's event, for another instance, is refused at once:
// only the traversal's own thread may push (an event that waited for the lock would be handed to
// a card whose traversal is over, or to a map that has ended meanwhile).
struct Service {
  XmlModule* m;
  XmlCardFixture* other;
  std::vector<int> results;
  std::atomic<int> otherAnswer{1};
};

int PushEvents(tagExternalDataServiceHandler* block) {
  auto* s = static_cast<Service*>(block->userContext);
  tagExitParamStruct* e = block->exitParams;
  // Joined inside the traversal, without a time limit, as an adapter that waits for its pusher.
  std::thread t([s] { s->otherAnswer = s->m->StartDocument(s->other->exit()); });
  t.join();
  s->results.push_back(s->m->StartDocument(e));
  s->results.push_back(s->m->StartElement(e, "root", "urn:a"));
  s->results.push_back(s->m->DocCharacters(e, "text", 4));
  s->results.push_back(s->m->EndElement(e, "root", "urn:a"));
  s->m->EndDocument(e);
  return 0;
}

TEST_F(ModuleTest, ATraversalsEventsOnItsOwnThreadDoNotBlock) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0), other(XmlCardFixture::Tree(kTree), 1, 0);
  f.AttachPlatformMap();
  Service s{&m, &other, {}, {1}};
  tagExternalDataServiceHandler service{};
  service.userContext = &s;
  service.traverseInputFn = &PushEvents;
  EXPECT_EQ(m.InitiateInputTraversal(f.exit(), &service), 0);
  EXPECT_EQ(m.ValidateXDSInput(f.exit()), 0);
  EXPECT_EQ(s.results, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(s.otherAnswer.load(), -1);
  // Outside any traversal an event is refused on every thread.
  EXPECT_EQ(m.StartDocument(f.exit()), -1);
  EXPECT_EQ(m.StartElement(f.exit(), "root", "urn:a"), -1);
  EXPECT_EQ(m.DocCharacters(f.exit(), "x", 1), -1);
  EXPECT_EQ(m.EndElement(f.exit(), "root", "urn:a"), -1);
  m.TerminateMap(f.exit());
}

int PushOneDocument(tagExternalDataServiceHandler* block) {
  auto* m = static_cast<XmlModule*>(block->userContext);
  tagExitParamStruct* e = block->exitParams;
  const int rc = m->StartDocument(e);
  m->EndDocument(e);
  return rc;
}

// Eight threads, each with eight instances of its own, calling card procedures at once.
TEST_F(ModuleTest, EightThreadsOnEightInstancesEach) {
  const int kThreads = 8, kInstances = 8;
  const int calls = getenv("LVX_XML_STRESS_CALLS") ? atoi(getenv("LVX_XML_STRESS_CALLS")) : 10000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<XmlCardFixture>> cards;
      for (int i = 0; i < kInstances; ++i) {
        cards.push_back(std::make_unique<XmlCardFixture>(XmlCardFixture::Tree(kTree), 1, 1));
        cards.back()->info()->itemType = 1;
      }
      for (int n = 0; n < calls; ++n) {
        XmlCardFixture& c = *cards[n % kInstances];
        tagExitParamStruct* e = c.Select(static_cast<uint16_t>(n % 2));
        switch (n % 4) {
          case 0:
          case 1:
            if (m.HandleGroupEnd(e) != cvl::XML_ELEMENT || e->lRC != 0) ++failures;
            break;
          case 2: {
            // A traversal pushing a whole document (one traversal in the process at a time).
            tagExternalDataServiceHandler service{};
            service.userContext = &m;
            service.traverseInputFn = &PushOneDocument;
            m.InitiateInputTraversal(e, &service);
            if (m.ValidateXDSInput(e) != 0) ++failures;
            break;
          }
          default:
            if ((n / 4) % 50 == 0 ? m.TerminateMap(e) != 0 : m.GetCoreEngineHandler(e, 2) == nullptr) ++failures;
            break;
        }
      }
      for (auto& c : cards) m.TerminateMap(c->exit());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
