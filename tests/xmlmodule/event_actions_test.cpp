// Event actions and predicates: read from a DOM description, stored in both byte orders (against
// fixtures written by hand from the layout), read back, and run against a handler over a real
// type tree.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>

#include "tests/xmlmodule/xml_card_fixture.h"
#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_action.h"
#include "xmlmodule/cvl_action_list.h"
#include "xmlmodule/cvl_action_log.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_predicate.h"
#include "xmlmodule/cvl_predicate_list.h"
#include "xmlmodule/cvl_type.h"
#include "xmlparse/cvl_xml_logger.h"

using lvx::testing::XmlCardFixture;
using namespace xercesc;

namespace {

class XercesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { XMLPlatformUtils::Initialize(); }
  void TearDown() override { XMLPlatformUtils::Terminate(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new XercesEnvironment);

std::vector<uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(LVX_SOURCE_DIR) + "/tests/xmlmodule/fixtures/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<XMLTranscoder> BigEndian() {
  XMLTransService::Codes rc;
  return std::unique_ptr<XMLTranscoder>(
      XMLPlatformUtils::fgTransService->makeNewTranscoderFor("UTF-16BE", rc, 1024));
}

// The parsed fixture document; the parser owns it.
struct Description {
  Description() {
    const std::vector<uint8_t> text = Fixture("actions.xml");
    MemBufInputSource src(text.data(), text.size(), "actions.xml");
    parser.parse(src);
  }
  DOMElement* root() { return parser.getDocument()->getDocumentElement(); }
  XercesDOMParser parser;
};

std::u16string Text(const XMLCh* v) { return v ? std::u16string(reinterpret_cast<const char16_t*>(v)) : u"(null)"; }

// Records the engine operations the actions ask for.
class RecordingHandler : public CoreEngineHandler {
 public:
  explicit RecordingHandler(CvlMap* map) : CoreEngineHandler(nullptr, map) {}
  void beginObject(unsigned short typeIndex) override { calls += "begin" + std::to_string(typeIndex) + " "; }
  void endObject(unsigned short typeIndex) override { calls += "end" + std::to_string(typeIndex) + " "; }
  std::string calls;
};

const char* const kTree =
    "type element Root xml=root members=Id,Seq\n"
    "type attribute Id xml=id\n"
    "type sequence Seq members=Pick\n"
    "type choice Pick members=Left!,Right!\n"
    "type element Left xml=left\n"
    "type element Right xml=right\n"
    "root Root\n";

std::string gLogged;
void LogEvaluate(CvlXMLLogger*, CvlType* t) { gLogged += "evaluate" + std::to_string(t ? t->fIndex : 0) + " "; }
void LogBegin(CvlXMLLogger*, CvlType*) { gLogged += "logBegin "; }
void LogEnd(CvlXMLLogger*, CvlType*) { gLogged += "logEnd "; }
void LogContent(CvlXMLLogger*, CvlType*) { gLogged += "logContent "; }
const CvlActionLog kLog = {&LogEvaluate, &LogBegin, &LogEnd, &LogContent};

}  // namespace

TEST(EventActions, TheDescriptionHoldsOnlyItsActionElements) {
  Description d;
  CvlActionList list;
  list.fromNodeList(d.root()->getChildNodes());  // text and a comment lie between the actions
  ASSERT_EQ(list.fCount, 2);
  const CvlAction& a = *list.fActions[0];
  EXPECT_EQ(a.fActionCode, 1);
  EXPECT_EQ(a.fTypeId, 2);
  EXPECT_EQ(a.fContextId, 7);
  ASSERT_NE(a.fPredicates, nullptr);  // a descendant, not only a child, of the action
  ASSERT_EQ(a.fPredicates->fCount, 2);  // the whitespace around the predicates is no predicate
  const CvlPredicate& p = *a.fPredicates->fPredicates[1];
  EXPECT_EQ(p.fTypeId, 4);
  EXPECT_EQ(p.fArgumentType, 6);
  EXPECT_EQ(p.fCondition, 4);
  EXPECT_EQ(Text(p.fValue), u"12");
  EXPECT_EQ(list.fActions[1]->fActionCode, 2);
  EXPECT_EQ(list.fActions[1]->fPredicates, nullptr);
}

TEST(EventActions, ByteFormsEqualTheFixturesInBothByteOrdersAndReadBack) {
  Description d;
  CvlActionList list;
  list.fromNodeList(d.root()->getChildNodes());
  auto be = BigEndian();
  ASSERT_TRUE(be);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    const std::vector<uint8_t> want = Fixture(big ? "action_list_be.bin" : "action_list_le.bin");
    ASSERT_EQ(want.size(), 38u);
    std::vector<uint8_t> out(64, 0xEE);
    ASSERT_EQ(list.toByteArray(out.data(), 64, big ? be.get() : nullptr), want.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + want.size()), want);
    EXPECT_EQ(out[want.size()], 0xEE);
    // A form one byte short is not written at all.
    std::vector<uint8_t> shortOut(64, 0xEE);
    EXPECT_EQ(list.toByteArray(shortOut.data(), static_cast<uint16_t>(want.size() - 1), nullptr), 0);
    EXPECT_EQ(shortOut, std::vector<uint8_t>(64, 0xEE));
  }
  // Reading takes the little-endian form and gives back the same list.
  const std::vector<uint8_t> le = Fixture("action_list_le.bin");
  CvlActionList back;
  ASSERT_EQ(back.fromByteArray(le.data(), le.size()), le.size());
  ASSERT_EQ(back.fCount, 2);
  ASSERT_NE(back.fActions[0]->fPredicates, nullptr);
  EXPECT_EQ(Text(back.fActions[0]->fPredicates->fPredicates[0]->fValue), u"3");
  EXPECT_EQ(Text(back.fActions[0]->fPredicates->fPredicates[1]->fValue), u"12");
  EXPECT_EQ(back.fActions[1]->fPredicates, nullptr);
  std::vector<uint8_t> again(64);
  ASSERT_EQ(back.toByteArray(again.data(), 64, nullptr), le.size());
  again.resize(le.size());
  EXPECT_EQ(again, le);
}

TEST(EventActions, SingleRecordsAndTheirLengths) {
  auto be = BigEndian();
  uint8_t out[32];
  // An action without predicates is 7 bytes and reads back without a list.
  CvlAction bare;
  bare.fActionCode = 3;
  bare.fTypeId = 0x0102;
  bare.fContextId = 0x0304;
  ASSERT_EQ(bare.toByteArray(out, sizeof out, nullptr), 7);
  const uint8_t bareLe[7] = {3, 2, 1, 4, 3, 0, 0};
  EXPECT_EQ(memcmp(out, bareLe, 7), 0);
  CvlAction bareBack;
  bareBack.fPredicates = new CvlPredicateList();  // replaced by what the form says
  EXPECT_EQ(bareBack.fromByteArray(out, 7), 7);
  EXPECT_EQ(bareBack.fPredicates, nullptr);
  EXPECT_EQ(bareBack.fTypeId, 0x0102);
  // A one-character value: L = 4, 10 bytes; with the transcoder the type id and L are big-endian.
  CvlPredicate p;
  p.fTypeId = 9;
  p.fArgumentType = 5;
  p.fCondition = 2;
  p.setValue(reinterpret_cast<const XMLCh*>(u"3"));
  ASSERT_EQ(p.toByteArray(out, sizeof out, nullptr), 10);
  const uint8_t le[10] = {9, 0, 5, 2, 4, 0, '3', 0, 0, 0};
  EXPECT_EQ(memcmp(out, le, 10), 0);
  ASSERT_EQ(p.toByteArray(out, sizeof out, be.get()), 10);
  const uint8_t big[10] = {0, 9, 5, 2, 0, 4, 0, '3', 0, 0};
  EXPECT_EQ(memcmp(out, big, 10), 0);
  // Missing and empty values both write L = 0.
  for (const XMLCh* v : {static_cast<const XMLCh*>(nullptr), reinterpret_cast<const XMLCh*>(u"")}) {
    p.setValue(v);
    ASSERT_EQ(p.toByteArray(out, sizeof out, nullptr), 6);
    EXPECT_EQ(out[4] | out[5], 0);
    CvlPredicate q;
    EXPECT_EQ(q.fromByteArray(out, 6), 6);
    EXPECT_EQ(q.fValue, nullptr);
  }
  // Empty lists are two bytes.
  CvlActionList none;
  CvlPredicateList nonePredicates;
  EXPECT_EQ(none.toByteArray(out, 2, nullptr), 2);
  EXPECT_EQ(nonePredicates.toByteArray(out, 2, nullptr), 2);
  EXPECT_EQ(nonePredicates.evaluate(nullptr), 1);
}

TEST(EventActions, PredicatesAgainstTheTypesOfTheHandlersMap) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  CvlMap map(f.instance());
  map.initialize(f.info());
  RecordingHandler handler(&map);
  // Root 1 (members Id 2, Seq 3), Seq's member Pick 4 (members Left 5, Right 6).
  ASSERT_EQ(map.getType(4)->fParent, map.getType(3));
  map.getType(2)->fOccurrenceCount = 2;
  map.getType(6)->fOccurrenceCount = 1;
  struct Case {
    uint16_t type;
    uint8_t arg, cond;
    const char16_t* value;
    int want;
  } cases[] = {
      {2, 5, 1, u"2", 1},   {2, 5, 1, u"3", 0},   {2, 5, 2, u"3", 1},  {2, 5, 2, u"2", 0},
      {2, 5, 3, u"1", 1},   {2, 5, 3, u"2", 0},   {3, 5, 1, u"0", 1},  {2, 5, 9, u"7", 1},
      {4, 6, 1, u"3", 1},   {4, 6, 1, u"1", 0},   {4, 6, 4, u"1", 1},  {4, 6, 4, u"3", 0},
      {1, 6, 4, u"9", 0},   // the root has no parent
      {1, 6, 1, u"0", 0},   {4, 6, 2, u"9", 1},
      {4, 7, 0, nullptr, 1},  // Right occurs
      {3, 7, 0, nullptr, 0},  // Pick, Seq's only member, does not
      {2, 7, 1, nullptr, 0},  // no members at all
      {2, 1, 1, u"5", 1},   {2, 8, 1, u"5", 1},   // other argument types always hold
      {99, 5, 1, u"0", 0},  // a type the map does not hold
      {2, 5, 1, nullptr, 0}, {3, 5, 1, nullptr, 1},  // no value reads as 0
      {2, 5, 1, u" 2x", 1}, {2, 5, 3, u"-1", 1},
  };
  CvlPredicateList all;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << int(c.arg) << "/" << int(c.cond));
    CvlPredicate p;
    p.fTypeId = c.type;
    p.fArgumentType = c.arg;
    p.fCondition = c.cond;
    p.setValue(reinterpret_cast<const XMLCh*>(c.value));
    EXPECT_EQ(p.evaluate(&handler) != 0, c.want != 0);
  }
  // A list is the AND of its members.
  auto add = [&](uint16_t type, uint8_t arg, uint8_t cond, const char16_t* value) {
    CvlPredicate* p = new CvlPredicate();
    p->fTypeId = type;
    p->fArgumentType = arg;
    p->fCondition = cond;
    p->setValue(reinterpret_cast<const XMLCh*>(value));
    all.add(p);
  };
  add(2, 5, 1, u"2");
  add(4, 7, 0, nullptr);
  EXPECT_EQ(all.evaluate(&handler), 1);
  add(2, 5, 3, u"5");
  EXPECT_EQ(all.evaluate(&handler), 0);
}

TEST(EventActions, ExecuteRunsMatchingContextsWhosePredicatesHoldAndLogsThem) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  CvlMap map(f.instance());
  map.initialize(f.info());
  RecordingHandler handler(&map);
  Description d;
  CvlActionList list;  // begin (guarded: type 3 occurs 3 times, the parent of type 4 is not 12), end
  list.fromNodeList(d.root()->getChildNodes());
  CvlXMLLogger* const logger = reinterpret_cast<CvlXMLLogger*>(&handler);  // only passed through
  // The writers the run log registered at load are put back however this test ends, so the
  // tests after it in the same process see them.
  struct RestoreLog {
    const CvlActionLog* saved = cvl::ActionLog();
    ~RestoreLog() { cvl::SetActionLog(saved); }
  } restore;
  cvl::SetActionLog(&kLog);
  struct Case {
    int occurrences;
    unsigned short context;
    CvlXMLLogger* logger;
    const char* calls;
    const char* logged;
  } cases[] = {
      {3, 7, logger, "begin0 end0 ", "evaluate2 logBegin logEnd "},
      {2, 7, logger, "end0 ", "evaluate2 logEnd "},  // the guard fails: only the end runs
      {3, 8, logger, "", ""},                          // another context: nothing
      {3, 7, nullptr, "begin0 end0 ", ""},             // no logger: nothing logged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    map.getType(3)->fOccurrenceCount = static_cast<int16_t>(c.occurrences);
    handler.calls.clear();
    gLogged.clear();
    list.execute(&handler, c.context, c.logger);
    EXPECT_EQ(handler.calls, c.calls);
    EXPECT_EQ(gLogged, c.logged);
  }
  // Action code 3 only logs; unknown codes do nothing.
  for (uint8_t code : {3, 0, 4}) {
    CvlAction a;
    a.fActionCode = code;
    handler.calls.clear();
    gLogged.clear();
    a.execute(&handler, 0, logger);
    EXPECT_EQ(handler.calls, "");
    EXPECT_EQ(gLogged, code == 3 ? "logContent " : "");
  }
  cvl::SetActionLog(nullptr);
  handler.calls.clear();
  list.execute(&handler, 7, logger);  // without registered writers the actions still run
  EXPECT_EQ(handler.calls, "begin0 end0 ");
}

// The run log's writers reach the actions without any call of ours: the run log registers them
// when the module's objects load.
TEST(EventActionLog, TheRunLogRegistersItsWritersAtLoad) {
  const CvlActionLog* log = cvl::ActionLog();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->evaluatePredicates, &CvlXMLLogger::logEvaluatePredicates);
  EXPECT_EQ(log->beginObject, &CvlXMLLogger::logBeginObject);
  EXPECT_EQ(log->endObject, &CvlXMLLogger::logEndObject);
  EXPECT_EQ(log->setActualContent, &CvlXMLLogger::logSetActualContent);
}

namespace {

// A copy of exactly n bytes, so that a read past its end is seen by the sanitizers.
std::unique_ptr<uint8_t[]> Exactly(const std::vector<uint8_t>& bytes, size_t n) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
  memcpy(copy.get(), bytes.data(), n);
  return copy;
}

}  // namespace

TEST(EventActions, StoredFormsThatDoNotHoldTogetherAreRefused) {
  const std::vector<uint8_t> le = Fixture("action_list_le.bin");
  ASSERT_EQ(le.size(), 38u);
  // Every truncation, at every level of nesting: nothing is read and nothing is kept.
  for (size_t n = 0; n < le.size(); ++n) {
    SCOPED_TRACE(n);
    auto form = Exactly(le, n);
    CvlActionList list;
    std::string why;
    EXPECT_EQ(list.fromByteArray(form.get(), n, &why), 0);
    EXPECT_EQ(list.fCount, 0);
    EXPECT_NE(why.find("a form of " + std::to_string(n)), std::string::npos) << why;
  }
  // Counts and lengths the form cannot hold.
  struct Case {
    size_t at;
    uint16_t value;
    const char* cause;
  } cases[] = {
      {0, 3, "action code (1 bytes at byte 38)"},       // one action more than the form holds
      {0, 0xFFFF, "action count of 65535 at byte 2"},   // more actions than bytes
      {7, 0xFFFF, "predicate count of 65535 at byte 9"},
      {7, 3, "action type id (2 bytes at byte 38)"},  // a third predicate eats the second action
      {13, 0xFFF0, "predicate value (65520 bytes at byte 15)"},
      {13, 0x0018, "predicate value (24 bytes at byte 15)"},
      {36, 0x0001, "predicate count of 1 at byte 38"},   // the second action gains a list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    std::vector<uint8_t> bad = le;
    bad[c.at] = static_cast<uint8_t>(c.value);
    bad[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    auto form = Exactly(bad, bad.size());
    CvlActionList list;
    std::string why;
    EXPECT_EQ(list.fromByteArray(form.get(), bad.size(), &why), 0);
    EXPECT_EQ(list.fCount, 0);
    EXPECT_NE(why.find(c.cause), std::string::npos) << why;
  }
  // The big-endian form is no little-endian one: its count of 512 actions does not fit.
  const std::vector<uint8_t> be = Fixture("action_list_be.bin");
  CvlActionList fromBig;
  std::string why;
  EXPECT_EQ(fromBig.fromByteArray(be.data(), be.size(), &why), 0);
  EXPECT_NE(why.find("action count of 512"), std::string::npos) << why;
  // A holder's size is a bound, not the form's length: bytes after the form stay unread.
  std::vector<uint8_t> longer = le;
  longer.resize(64, 0xEE);
  CvlActionList list;
  EXPECT_EQ(list.fromByteArray(longer.data(), longer.size()), le.size());
  EXPECT_EQ(list.fCount, 2);
  // A list that held actions before a refused form is empty after it; a null form is refused.
  EXPECT_EQ(list.fromByteArray(le.data(), 10, &why), 0);
  EXPECT_EQ(list.fCount, 0);
  EXPECT_EQ(list.fromByteArray(nullptr, 38, &why), 0);
  EXPECT_EQ(why, "no form");
  // Single records refuse on their own too.
  CvlAction action;
  EXPECT_EQ(action.fromByteArray(le.data() + 2, 6, &why), 0);
  EXPECT_EQ(action.fPredicates, nullptr);
  CvlPredicate predicate;
  EXPECT_EQ(predicate.fromByteArray(le.data() + 9, 9, &why), 0);
  EXPECT_EQ(predicate.fValue, nullptr);
  EXPECT_EQ(predicate.fromByteArray(le.data() + 9, 10), 10);
  EXPECT_EQ(Text(predicate.fValue), u"3");
}
