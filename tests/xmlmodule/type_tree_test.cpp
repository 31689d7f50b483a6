// The module's map model and type tree, linked from the module's objects: name hashes, the
// occurrence stack, the stored byte form (against fixtures written by Python), and the trees
// CvlMap builds from the engine's compiled records.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "tests/xmlmodule/xml_card_fixture.h"
#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_array_of.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/cvl_xml_exception.h"
#include "xmlmodule/design_time.h"
#include "xmlmodule/xml_kinds.h"

using lvx::testing::XmlCardFixture;

namespace {

// Brackets the whole run: googletest calls SetUp before the first test and TearDown after the
// last, so every test can use Xerces without initialising it. The design-time objects go first in
// TearDown because a Xerces object must not outlive Terminate.
class XercesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { xercesc::XMLPlatformUtils::Initialize(); }
  void TearDown() override {
    cvl::ReleaseDesignTimeObjects();
    xercesc::XMLPlatformUtils::Terminate();
  }
};
// Registered while statics are initialised, so it is in place before the tests start. googletest
// takes ownership of the pointer and deletes it; nothing here may do so.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new XercesEnvironment);

// Gives an empty vector when the file cannot be opened, without an error of its own, so a caller
// has to check the size before comparing.
std::vector<uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(LVX_SOURCE_DIR) + "/tests/xmlmodule/fixtures/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Text of a stored string for comparison. fLength counts bytes, hence the division by two, and
// trailing zero units are dropped so that it does not matter whether the length includes the
// terminator. A null pointer becomes a visible text, so that the comparison fails instead of
// crashing.
std::u16string Units(const CvlString* s) {
  if (!s) return u"(null)";
  std::u16string out(reinterpret_cast<const char16_t*>(s->fData), s->fLength / 2);
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

// Expected values computed independently (Python, 32-bit arithmetic by masking).
TEST(NameHash, EightAndSixteenBitForms) {
  // Each step multiplies by 38 and adds the next character: ab is 97 * 38 + 98 = 3784. The 8-bit
  // form adds a signed byte, so a followed by 0xE9 is 3686 - 23 = 3663, against 3686 + 233 = 3919
  // in 16 bits. Long names also add the bits above the 24th of the running value at each step. For
  // zzzzzzz these are 15 and then 79; without them the result would be 694930802.
  struct Case {
    const char* name8;
    const char16_t* name16;
    int hash8, hash16;
  } cases[] = {
      {"", u"", 0, 0},
      {"a", u"a", 97, 97},
      {"ab", u"ab", 3784, 3784},
      {"\xe9", u"\u00e9", 23, 233},       // above 0x7F: a negative byte, an unsigned unit
      {"a\xe9", u"a\u00e9", 3663, 3919},
      {"abcdefghijklmnopqrstuvwxyz", u"abcdefghijklmnopqrstuvwxyz", 318085048, 318085048},
      {"zzzzzzz", u"zzzzzzz", 694930153, 694930153},  // negative before the absolute value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name8);
    EXPECT_EQ(CvlType::hash(c.name8), c.hash8);
    EXPECT_EQ(CvlType::hash(c.name16), c.hash16);
  }
  EXPECT_EQ(CvlType::hash(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(CvlType::hash(static_cast<const XMLCh*>(nullptr)), 0);
  // hash2 hashes the name with the namespace directly behind it, as one string: a and b give the
  // 3784 of ab. A null namespace counts as an empty one.
  EXPECT_EQ(CvlType::hash2("a", nullptr), 97);
  EXPECT_EQ(CvlType::hash2("a", ""), 97);
  EXPECT_EQ(CvlType::hash2("a", "b"), 3784);
  EXPECT_EQ(CvlType::hash2(u"a", u"b"), CvlType::hash(u"ab"));
  // Without a name the result is 0 whatever the namespace is, so that a nameless type does not get
  // the hash of its namespace.
  EXPECT_EQ(CvlType::hash2("", "urn:x"), 0);
  EXPECT_EQ(CvlType::hash2(nullptr, u"urn:x"), 0);
  EXPECT_EQ(CvlType::hash2(u"order", u"urn:shop"), 903858727);
}

// The capacity starts at 1 and doubles only when a push finds the stack full: the third push goes
// from 2 to 4, the fourth still fits, and the fifth goes to 8. The entries must survive each move
// to a larger array, which top and pop check at the end.
TEST(OccurrenceStack, DoublesWhenFull) {
  CvlType t;
  EXPECT_EQ(t.fOccurrences.fCapacity, 1u);
  std::vector<uint32_t> capacities;
  for (uint32_t i = 1; i <= 5; ++i) {
    t.fOccurrences.push(new CvlTx(i, 0, 0));
    capacities.push_back(t.fOccurrences.fCapacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 4, 4, 8}));
  EXPECT_EQ(t.fOccurrences.top()->fStart, 5u);
  t.fOccurrences.pop();
  EXPECT_EQ(t.fOccurrences.top()->fStart, 4u);
  // The node deletes what is still open (a leak here fails the sanitizer build).
}

TEST(ArrayOf, GrowsByHalfUntilTheIndexFits) {
  CvlArrayOf<CvlString> a(16);
  // Reading beyond the capacity answers null and does not grow the array; only setElementAt grows
  // it.
  EXPECT_EQ(a.elementAt(30), nullptr);
  // The string is a local declared after the array, so it is destroyed first. The array must
  // therefore neither delete its elements nor touch them in its destructor.
  CvlString s(new uint8_t[1](), 0);
  a.setElementAt(&s, 30);
  EXPECT_EQ(a.capacity(), 36u);  // 16, 24, 36
  EXPECT_EQ(a.elementAt(30), &s);
  EXPECT_EQ(a.elementAt(29), nullptr);
}

// The smallest form is three 16-bit lengths of zero (name, namespace, schema type), then the
// 32-bit name hash and the 16-bit flags: 6 + 4 + 2 = 12 bytes. The numbers are stored low byte
// first, so 0x01020304 becomes 4, 3, 2, 1. The 0xEE filling shows that nothing is written behind
// the returned length.
TEST(ByteForm, EmptyTypeIsTwelveBytes) {
  CvlType t;
  t.fNameHash = 0x01020304;
  t.fFlags = 0x0506;
  uint8_t buf[32];
  memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(t.toByteArray(buf, sizeof buf, nullptr), 12u);
  const uint8_t want[12] = {0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 6, 5};
  EXPECT_EQ(memcmp(buf, want, 12), 0);
  EXPECT_EQ(buf[12], 0xEE);
}

// Only mixed, nillable and formQualified end up as flags. The values false and TRUE set none,
// since the comparison with true is case-sensitive. Changing this text means regenerating both
// fixtures and the offsets used in the refusal test below.
const char16_t kDescribed[] =
    u"<XML_TYPE schemaName=\"ordr\u00e9\" namespace=\"urn:shop\" schemaType=\"OrderType\" key=\"123456\""
    u" mixed=\"true\" nillable=\"true\" formQualified=\"true\" abstract=\"false\" recursive=\"TRUE\"/>";

TEST(ByteForm, DescribedTypeEqualsTheFixtureInBothByteOrders) {
  const std::u16string text(kDescribed);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    std::vector<uint8_t> want = Fixture(big ? "described_type_be.bin" : "described_type_le.bin");
    ASSERT_FALSE(want.empty());
    std::vector<uint8_t> out(256, 0xEE);
    // The last argument picks the byte order, and the return value is the number of bytes written.
    // The buffer is larger than the form, so it is cut to that number before the comparison.
    uint16_t n = cvl::TypeTextToByteArray(reinterpret_cast<const XMLCh*>(text.c_str()), out.data(), 256, big);
    ASSERT_EQ(n, want.size());
    out.resize(n);
    EXPECT_EQ(out, want);
  }
}

TEST(ByteForm, AFormThatDoesNotFitWritesNothing) {
  std::vector<uint8_t> out(64, 0xEE);
  // The form needs 62 bytes and is offered 40. Name and namespace alone take 34 and would fit, so
  // the untouched buffer proves that the whole size is checked before the first byte is written.
  EXPECT_EQ(cvl::TypeTextToByteArray(reinterpret_cast<const XMLCh*>(kDescribed), out.data(), 40, false), 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
}

// A copy of exactly n bytes, so that a read past its end is seen by the sanitizers.
std::unique_ptr<uint8_t[]> Exactly(const std::vector<uint8_t>& bytes, size_t n) {
  // For n = 0 this still yields a non-null pointer. That matters, because fromByteArray accepts a
  // null form as nothing to read, while an empty but present form has to be refused.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
  memcpy(copy.get(), bytes.data(), n);
  return copy;
}

TEST(ByteForm, StoredFormsThatDoNotHoldTogetherAreRefused) {
  const std::vector<uint8_t> le = Fixture("described_type_le.bin");
  // Each text is a 16-bit byte length followed by UTF-16 units with their terminator: 2 + 12 for
  // the name, 2 + 18 for the namespace, 2 + 20 for the schema type, then 4 for the hash and 2 for
  // the flags. The length words therefore sit at bytes 0, 14 and 34, which the cases below rely
  // on.
  ASSERT_EQ(le.size(), 62u);
  XmlCardFixture f(XmlCardFixture::Tree("type element T xml=t\n"), 1, 0);
  CvlMap map(f.instance());
  // Every truncation is refused and leaves the node and the map as they were.
  for (size_t n = 0; n < le.size(); ++n) {
    SCOPED_TRACE(n);
    auto form = Exactly(le, n);
    CvlType t(&map);
    // The index is the row under which the map would keep the name, so row 1 is the place to look
    // for a trace of a refused form. Hash and flags get values other than zero and other than the
    // fixture's, so that a partial read shows.
    t.fIndex = 1;
    t.fNameHash = 42;
    t.fFlags = 0x0010;
    std::string why;
    EXPECT_FALSE(t.fromByteArray(form.get(), n, &why));
    EXPECT_NE(why.find("runs past the end of a form of " + std::to_string(n) + " bytes"), std::string::npos) << why;
    EXPECT_EQ(t.fNameHash, 42u);
    EXPECT_EQ(t.fFlags, 0x0010);
    EXPECT_EQ(t.fNamespace, 0u);
    // At 61 bytes all three texts and the hash are complete and only half of the flags is missing.
    // The name must still not reach the map, so nothing may be stored until the last field has
    // been checked.
    EXPECT_EQ(map.getTypeName(1, 0), nullptr);
  }
  // Lengths that run past the end of the whole form.
  struct Case {
    // Offset of the length word to overwrite, and the new value, which is written low byte first
    // as the fixture is.
    size_t at;
    uint16_t value;
    const char* cause;
  } cases[] = {
      {0, 0xFFFF, "name (65535 bytes at byte 2)"},
      {0, 0x0040, "name (64 bytes at byte 2)"},
      {14, 0x0100, "namespace (256 bytes at byte 16)"},
      {34, 0x0030, "schema type (48 bytes at byte 36)"},
      {34, 0x001A, "name hash (4 bytes at byte 62)"},  // the schema type eats the hash and flags
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    std::vector<uint8_t> bad = le;
    // The last case sets the schema type to 26 bytes, and 36 + 26 = 62 ends exactly at the end of
    // the form. That length alone is acceptable; the refusal has to come from the check on the
    // hash behind it.
    bad[c.at] = static_cast<uint8_t>(c.value);
    bad[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    auto form = Exactly(bad, bad.size());
    CvlType t(&map);
    t.fIndex = 1;
    std::string why;
    EXPECT_FALSE(t.fromByteArray(form.get(), bad.size(), &why));
    EXPECT_NE(why.find(c.cause), std::string::npos) << why;
    EXPECT_EQ(map.getTypeName(1, 0), nullptr);
  }
  // The whole form reads, within a larger bound too; a null form changes nothing.
  CvlType t(&map);
  t.fIndex = 1;
  auto form = Exactly(le, le.size());
  ASSERT_TRUE(t.fromByteArray(form.get(), le.size()));
  EXPECT_EQ(t.fNameHash, 123456u);
  EXPECT_EQ(t.fFlags, cvl::TYPE_MIXED | cvl::TYPE_FORM_QUALIFIED | cvl::TYPE_NILLABLE);
  EXPECT_EQ(Units(map.getTypeName(1, 0)), u"ordr\u00e9");
  // The node holds just a namespace id; the text belongs to the map and is fetched through that
  // id.
  EXPECT_EQ(Units(map.getNamespace(t.fNamespace, 0)), u"urn:shop");
  std::vector<uint8_t> longer = le;
  // The bound may be larger than the form: the reader stops after the flags and ignores the 0xEE
  // bytes behind them.
  longer.resize(100, 0xEE);
  CvlType u(&map);
  EXPECT_TRUE(u.fromByteArray(longer.data(), longer.size()));
  EXPECT_EQ(u.fNameHash, 123456u);
  EXPECT_TRUE(u.fromByteArray(nullptr, 0));
}

TEST(ByteForm, TextThatDoesNotParseLeavesTheNodeAsItWas) {
  CvlType t;
  t.fNameHash = 42;
  t.fFlags = 0x0010;
  // The same parser serves both calls, so a failed parse must leave it usable for the next text.
  xercesc::XercesDOMParser parser;
  t.fromXMLString(reinterpret_cast<const XMLCh*>(u"<XML_TYPE key=\"7\""), &parser);  // not well-formed
  EXPECT_EQ(t.fNameHash, 42u);
  t.fromXMLString(reinterpret_cast<const XMLCh*>(u"<XML_TYPE key=\"\" mixed=\"yes\"/>"), &parser);
  EXPECT_EQ(t.fNameHash, 42u);  // an empty value and a value other than "true" change nothing
  EXPECT_EQ(t.fFlags, 0x0010);
}

// A small hand-made tree: a root element with an attribute, a sequence that contains the root
// again (recursion) and a choice of two elements in another namespace.
const char* const kTree =
    "type element Root xml=root ns=urn:a flags=formqualified members=Id,Seq\n"
    "type attribute Id xml=id\n"
    "type sequence Seq members=Root,Pick\n"
    "type choice Pick members=Left!,Right!\n"
    "type element Left xml=left ns=urn:b\n"
    "type element Right xml=right ns=urn:b flags=nillable\n"
    "root Root\n";

// Types are numbered in the order of their lines, from 1: Root, Id, Seq, Pick, Left, Right. Index
// 0 is the engine's own plain type.
TEST(TypeTree, TheMapBuildsTheCardsTreeOnceInMemberOrder) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  CvlMap map(f.instance());
  ASSERT_EQ(map.fTypeCount, 7);  // the engine's plain map type and the six above
  map.initialize(f.info());
  ASSERT_NE(map.fCurrentCard, nullptr);
  CvlType* root = map.fCurrentCard->fRootType;
  ASSERT_EQ(root->fIndex, 1);
  // Seq lists Root as a member too. Reaching the root a second time must not give it a parent.
  EXPECT_EQ(root->fParent, nullptr);
  EXPECT_EQ(root->fXmlKind, cvl::XML_ELEMENT);
  // The description asks for form-qualified only. The has-members flag is added while the tree is
  // built; Right, which has no members, ends up without it.
  EXPECT_EQ(root->fFlags, cvl::TYPE_FORM_QUALIFIED | cvl::TYPE_HAS_MEMBERS);
  EXPECT_EQ(root->fNameHash, static_cast<uint32_t>(CvlType::hash2(u"root", u"urn:a")));
  ASSERT_EQ(root->childCount(), 2u);
  CvlType* seq = root->childAt(1);
  EXPECT_EQ(root->childAt(0)->fNameHash, 4090u);  // "id" = 105 * 38 + 100, no namespace
  EXPECT_EQ(seq->fXmlKind, cvl::XML_SEQUENCE);
  EXPECT_EQ(seq->fNameHash, 0u);  // groups have no XML name
  ASSERT_EQ(seq->childCount(), 2u);
  EXPECT_EQ(seq->childAt(0), root);  // the root reached again: shared, built once
  EXPECT_EQ(seq->fParent, root);
  CvlType* pick = seq->childAt(1);
  ASSERT_EQ(pick->childCount(), 2u);
  EXPECT_EQ(Units(map.getTypeName(pick->childAt(0)->fIndex, 0)), u"left");
  EXPECT_EQ(pick->childAt(1)->fFlags, cvl::TYPE_NILLABLE);
  // Namespace ids: urn:a and urn:b distinct, one id per URI.
  EXPECT_NE(root->fNamespace, 0u);
  // Id 0 means no namespace. Left and Right name the same URI and so must share one id, while
  // Root's URI gets another.
  EXPECT_NE(pick->childAt(0)->fNamespace, root->fNamespace);
  EXPECT_EQ(pick->childAt(0)->fNamespace, pick->childAt(1)->fNamespace);
  EXPECT_EQ(Units(map.getNamespace(root->fNamespace, 0)), u"urn:a");
  for (uint16_t i = 1; i < 7; ++i) EXPECT_NE(map.getType(i), nullptr) << i;
  // A second selection of the same card keeps the card and its tree.
  CvlCard* card = map.fCurrentCard;
  // The card pointer has to stay the same, or the node pointers taken above would be left dangling
  // after a second selection.
  map.initialize(f.info());
  EXPECT_EQ(map.fCurrentCard, card);
}

TEST(TypeTree, ATypeThatContainsItselfIsItsOwnMember) {
  XmlCardFixture f(XmlCardFixture::Tree("type element Node xml=node members=Node\n"), 1, 0);
  CvlMap map(f.instance());
  // This ends only if a node can be found under its index before its members are resolved;
  // otherwise Node would be built inside Node without end.
  map.initialize(f.info());
  CvlType* node = map.fCurrentCard->fRootType;
  ASSERT_EQ(node->childCount(), 1u);
  EXPECT_EQ(node->childAt(0), node);
}

// A plain type is hashed from its 8-bit name with signed bytes. Taking 0xE9 as unsigned would give
// 70 * 38 + 233 = 2893 instead of 2637, and the type would no longer match.
TEST(TypeTree, PlainTypesHashTheirEightBitName) {
  XmlCardFixture f(XmlCardFixture::Tree("type plain Rec members=F\xe9\ntype plain F\xe9\n"), 1, 0);
  CvlMap map(f.instance());
  map.initialize(f.info());
  CvlType* rec = map.fCurrentCard->fRootType;
  ASSERT_EQ(rec->childCount(), 1u);
  EXPECT_EQ(rec->childAt(0)->fNameHash, static_cast<uint32_t>(CvlType::hash("F\xe9")));
  EXPECT_EQ(rec->childAt(0)->fNameHash, 2637u);  // 70 * 38 + (-23)
}

TEST(TypeTree, ARefusedStoredFormFailsTheCardAndLeavesNoTrace) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  const CompiledMapData* d = f.instance()->mapData;
  // Finds a type's entry in the name pool. Entry numbers count from 1 and an entry starts at a
  // multiple of 2 to the power of xmlNameShift: with a shift of 2, number 4 starts at byte 12. A
  // number of 0 would point before the pool, so ask only for types that have an entry.
  auto entry = [d](uint16_t type) {
    return d->xmlNamePool + (static_cast<size_t>(d->typeTable[type].xmlNameNumber - 1) << d->xmlNameShift);
  };
  // Left (type 5): its entry's length word cut to 3 bytes, then its name length corrupted.
  struct Case {
    // Offset within the entry. The word at 0 is the length of the stored form and the form itself
    // starts at 4, so offset 4 is its name length. Left's form is 2 + 10 for the name, 2 + 12 for
    // the namespace, 2 for an empty schema type, 4 and 2: the 34 bytes of the second message.
    size_t at;
    uint16_t value;
    const char* message;
  } cases[] = {
      {0, 3, "stored form of type 5 refused: name (10 bytes at byte 2) runs past the end of a form of 3 bytes"},
      {4, 0x7FFF, "stored form of type 5 refused: name (32767 bytes at byte 2) runs past the end of a form of 34 bytes"},
  };
  CvlMap map(f.instance());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    uint8_t* e = entry(5);
    const uint8_t kept[2] = {e[c.at], e[c.at + 1]};
    e[c.at] = static_cast<uint8_t>(c.value);
    e[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    try {
      map.initialize(f.info());
      ADD_FAILURE() << "the card was built";
    } catch (const CvlXMLException& x) {
      EXPECT_EQ(x.getCode(), -13);
      // transcode allocates the text, and it has to be given back through XMLString::release.
      char* text = xercesc::XMLString::transcode(x.getMessage());
      EXPECT_STREQ(text, c.message);
      xercesc::XMLString::release(&text);
    }
    // Left is reached through Root, Seq and Pick, so those nodes are already under construction
    // when its form is refused. All of them have to go again.
    for (uint16_t i = 0; i < 7; ++i) EXPECT_EQ(map.getType(i), nullptr) << i;
    // Restored so that the next case meets a single corruption and the last initialize, on this
    // same map, meets none.
    e[c.at] = kept[0];
    e[c.at + 1] = kept[1];
  }
  map.initialize(f.info());
  ASSERT_NE(map.getType(5), nullptr);
  EXPECT_EQ(Units(map.getTypeName(5, 0)), u"left");
}

TEST(TypeTree, IndexesBeyondTheTablesAreRefused) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  {
    CvlMap map(f.instance());
    f.instance()->currentCardNumber = 2;  // slot 1 of a one-card map
    EXPECT_THROW(map.initialize(f.info()), CvlXMLException);
  }
  {
    // A member index the engine's type table does not have.
    f.Select(0);
    // Component 0 is the first member of Root, normally type 2 (Id). The table has 7 types, so 999
    // lies outside it.
    f.instance()->componentTable[0].typeIndex = 999;
    CvlMap map(f.instance());
    EXPECT_THROW(map.initialize(f.info()), CvlXMLException);
    EXPECT_EQ(map.getType(1), nullptr);  // nothing of the failed tree stays
    EXPECT_EQ(map.fCurrentCard, nullptr);
    // The second attempt must not find a half-built card left by the first and accept it.
    EXPECT_THROW(map.initialize(f.info()), CvlXMLException);  // and it fails again
    f.instance()->componentTable[0].typeIndex = 2;
    map.initialize(f.info());  // once the records are sound the card builds
    EXPECT_EQ(map.getType(1)->childCount(), 2u);
  }
}

TEST(MapModel, MarkupStringsAndColumns) {
  XmlCardFixture f(XmlCardFixture::Tree("charset 0\ntype element A xml=a\ntype element B xml=b charset=3\n"
                                        "type element C xml=c charset=14\n"),
                   0, 3, {"A", "B", "C"});
  CvlMap map(f.instance());
  // Column 0 holds UTF-16 and lengths are in bytes, so 106 is 53 units and the line end's 4 is
  // two. In column 1 the less-than sign takes a single byte.
  EXPECT_EQ(map.getString(MARKUP_XMLNS_XSI, 0)->fLength, 106u);
  EXPECT_EQ(map.getString(MARKUP_LINE_END, 0)->fLength, 4u);
  CvlString* lt = map.getString(MARKUP_LT, 1);
  ASSERT_EQ(lt->fLength, 1u);
  EXPECT_EQ(lt->fData[0], '<');
  EXPECT_EQ(map.getString(MARKUP_LT, 1), lt);  // transcoded once per column

  map.initialize(f.info());  // card A: no character set, map default 0
  EXPECT_EQ(map.fCurrentCard->fColumn, 1);
  f.Select(1);
  map.initialize(f.info());  // card B: code 3, UTF-16BE
  // Columns 0 and 1 exist from the start; another encoding gets a column of its own when a card
  // first needs it.
  const int be = map.fCurrentCard->fColumn;
  EXPECT_GE(be, 2);
  CvlString* xml = map.getString(MARKUP_XML, be);
  ASSERT_EQ(xml->fLength, 6u);
  // The explicit length is needed because the literal contains zero bytes, at which a plain string
  // constructor would stop.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(xml->fData), 6), std::string("\0x\0m\0l", 6));
  f.Select(2);
  map.initialize(f.info());  // card C: code 14 is UTF-16BE too: the same column
  EXPECT_EQ(map.fCurrentCard->fColumn, be);
  // Asking by name finds the column that the cards obtained through their codes, so an encoding is
  // not set up twice.
  EXPECT_EQ(map.setTranscoder(u"UTF-16BE"), be);
}

TEST(MapModel, NamespaceListGivesPrefixes) {
  struct Case {
    const char* list;
    std::vector<std::pair<std::u16string, std::string>> want;  // URI, prefix in the card's column
  } cases[] = {
      {"urn:a p urn:b", {{u"urn:a", "p"}, {u"urn:b", ""}}},
      {"urn:a http://x q", {{u"urn:a", ""}, {u"http://x", "q"}}},
      {"urn:a&p&urn:a&r", {{u"urn:a", "p"}}},  // a second prefix for an id is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    XmlCardFixture f(XmlCardFixture::Tree("type element A xml=a\n"), 0, 1);
    // The list has to be set before initialize, which reads it once while it builds the output
    // card.
    f.namespaceList = c.list;
    CvlMap map(f.instance());
    map.initialize(f.info());
    EXPECT_EQ(f.namespaceListCalls, 1);
    for (const auto& [uri, prefix] : c.want) {
      std::u16string terminated = uri;
      const uint32_t id = map.fNamespacePool->getId(reinterpret_cast<const XMLCh*>(terminated.c_str()));
      ASSERT_NE(id, 0u);
      CvlString* p = map.fCurrentCard->getPrefix(id);
      // A URI listed without a prefix still has an entry, an empty string. Null would not tell it
      // apart from a URI that has no entry.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(p->fData), p->fLength), prefix);
    }
  }
  // An input card reads no namespace list.
  XmlCardFixture in(XmlCardFixture::Tree("type element A xml=a\n"), 1, 0);
  in.namespaceList = "urn:a p";
  CvlMap map(in.instance());
  map.initialize(in.info());
  EXPECT_EQ(in.namespaceListCalls, 0);
}

TEST(MapModel, TheNamespaceTableGrowsPastThirtyTwoIds) {
  std::string list;
  for (int i = 0; i < 40; ++i) list += "urn:n" + std::to_string(i) + " p" + std::to_string(i) + " ";
  XmlCardFixture f(XmlCardFixture::Tree("type element A xml=a\n"), 0, 1);
  f.namespaceList = list;
  CvlMap map(f.instance());
  map.initialize(f.info());
  // Ids start at 1, so 40 URIs need rows 0 to 40, that is 41. The checks below use the last URI,
  // which is entered after the table has grown.
  EXPECT_GE(map.namespaceRows(), 41u);
  const uint32_t id = map.fNamespacePool->getId(reinterpret_cast<const XMLCh*>(u"urn:n39"));
  EXPECT_EQ(Units(map.getNamespace(id, 0)), u"urn:n39");
  CvlString* utf8 = map.getNamespace(id, 1);
  ASSERT_NE(utf8, nullptr);
  // A namespace's length includes its terminator, 7 + 1 = 8 bytes, hence the explicit length of
  // the literal; a prefix is stored without counting one.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8->fData), utf8->fLength), std::string("urn:n39\0", 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(map.fCurrentCard->getPrefix(id)->fData), 3), "p39");
}

TEST(MapModel, CharacterSetsAndEncodingNames) {
  XmlCardFixture f(XmlCardFixture::Tree("charset 10\n"
                                        "type element Plain xml=a\n"
                                        "type element None xml=b charsetflags=128 charset=3\n"
                                        "type element FromMembers xml=c charsetflags=4 members=None,Jis,Self\n"
                                        "type element Jis xml=d charset=5\n"
                                        "type element Self xml=e charsetflags=4 members=Self\n"),
                   1, 0);
  const InstanceSet* in = f.instance();
  EXPECT_EQ(CvlMap::getCharSet(in, 1), 10);  // the map's default
  // The flag wins over the type's own charset=3, and over the map's default of 10 as well.
  EXPECT_EQ(CvlMap::getCharSet(in, 2), 0);   // bit 7: none
  // With flag value 4 the members are asked in order. The first one, None, has no character set
  // and is passed over, so the answer is the 5 of Jis.
  EXPECT_EQ(CvlMap::getCharSet(in, 3), 5);   // the first member that has one
  // The search has to notice that it has come back to the type it is resolving; otherwise it would
  // recurse without end.
  EXPECT_EQ(CvlMap::getCharSet(in, 5), 0);   // members leading back to itself: none
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(CvlMap::getEncodingName(in, 3))), u"SHIFT_JIS");
  EXPECT_EQ(CvlMap::getEncodingName(in, 2), nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(CvlMap::encodingNameOfCode(12))), u"UTF-8");
  EXPECT_EQ(CvlMap::encodingNameOfCode(250), nullptr);
}

TEST(FindMatchingType, DirectMembersFirstAndNoSecondDescentIntoTheOrigin) {
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 1, 0);
  CvlMap map(f.instance());
  map.initialize(f.info());
  CoreEngineHandler h(f.exit(), &map);
  CvlType* root = map.fCurrentCard->fRootType;
  const uint32_t left = static_cast<uint32_t>(CvlType::hash2(u"left", u"urn:b"));
  // Left lies three levels down, below Seq and Pick. Those groups have no XML name and a hash of
  // 0, so the search must look through them.
  CvlType* found = h.findMatchingType(root, left);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Units(map.getTypeName(found->fIndex, 0)), u"left");
  EXPECT_EQ(h.findMatchingType(root, static_cast<uint32_t>(CvlType::hash2(u"root", u"urn:a"))), root);
  // A hash that matches nothing forces a search of the whole tree, which meets Root again below
  // Seq. It has to pass over it there and end with null.
  EXPECT_EQ(h.findMatchingType(root, 12345u), nullptr);
}

}  // namespace
