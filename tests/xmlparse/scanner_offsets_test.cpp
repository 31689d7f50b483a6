// The offsets the scanner records at every start and end tag: the cases of the tag layouts, the
// UTF-16 rules, defaulted and entity-produced attributes, and (against Python's expat over the
// same bytes) every element of fixtures in each encoding the reader takes, a document of over
// 1 MB among them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "tests/xmlparse/recording_mapper.h"
#include "xmlparse/cvl_bin_mem_input_stream.h"

using lvx::testing::Scan;
using lvx::testing::ScanResult;
using lvx::testing::TagRecord;

namespace {

class XercesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { xercesc::XMLPlatformUtils::Initialize(); }
  void TearDown() override { xercesc::XMLPlatformUtils::Terminate(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new XercesEnvironment);

std::string Utf16Le(const std::string& ascii, bool bom) {
  std::string out = bom ? std::string("\xff\xfe", 2) : std::string();
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(ScannerOffsets, TagsOfTheSmallDocumentAtAnyBase) {
  for (uint32_t b : {0u, 1000u}) {
    SCOPED_TRACE("base " + std::to_string(b));
    ScanResult r = Scan("<r a='xy'><e/>t</r>", b);
    ASSERT_EQ(r.rc, 0) << r.detail;
    ASSERT_EQ(r.tags.size(), 4u);
    const TagRecord& root = r.tags[0];
    EXPECT_EQ(root.tagStart, b);
    EXPECT_EQ(root.attrStart, b + 3);
    ASSERT_EQ(root.values.size(), 1u);
    EXPECT_EQ(root.values[0], std::make_pair(6u, 8u));  // no base: source offsets
    EXPECT_EQ(root.contentStart, b + 10);
    const TagRecord& e = r.tags[1];
    EXPECT_EQ(e.tagStart, b + 10);
    EXPECT_EQ(e.attrStart, b + 12);
    EXPECT_EQ(e.contentStart, b + 12);
    EXPECT_EQ(r.tags[2].kind, 'E');
    EXPECT_EQ(r.tags[2].endTagStart, b + 12);
    EXPECT_EQ(r.tags[2].endTagEnd, b + 14);
    EXPECT_EQ(r.tags[3].endTagStart, b + 15);
    EXPECT_EQ(r.tags[3].endTagEnd, b + 19);
  }
}

TEST(ScannerOffsets, TagLayouts) {
  struct Case {
    const char* doc;
    size_t tag;  // index of the record checked
    uint32_t TagRecord::*field;
    uint32_t expected;
  } cases[] = {
      {"<r></r >", 1, &TagRecord::endTagEnd, 6},      // not past the '>': at the blank after the name
      {"<r  x='1'></r>", 0, &TagRecord::attrStart, 3},  // the second blank
      {"<r></r>", 0, &TagRecord::attrStart, 2},         // no attribute: just past the name
      {"<r\tx='1'/>", 0, &TagRecord::attrStart, 3},
      {"<r x='>'></r>", 0, &TagRecord::contentStart, 9},  // '>' inside a value
      {"<r><a/></r>", 2, &TagRecord::endTagEnd, 7},
      {"<r><a  /></r>", 1, &TagRecord::contentStart, 7},  // "/>" after blanks
      {"<rr\n></rr\n\n>", 1, &TagRecord::endTagStart, 5},
      {"<rr\n></rr\n\n>", 1, &TagRecord::endTagEnd, 9},
      {"<!-- <x> --><?p <y>?><r/>", 0, &TagRecord::tagStart, 21},
      {"<r><![CDATA[<a>]]><b/></r>", 1, &TagRecord::tagStart, 18},
      // Names of every length around four bytes, and a '/' that does not close the tag.
      {"<r><abc/></r>", 1, &TagRecord::contentStart, 7},
      {"<r><abcd/></r>", 1, &TagRecord::contentStart, 8},
      {"<r><abcde/></r>", 1, &TagRecord::attrStart, 9},
      {"<r><abcdefgh x='1'/></r>", 1, &TagRecord::attrStart, 13},
      {"<r><abcdefgh x='1'/></r>", 1, &TagRecord::contentStart, 18},
      {"<r><abcdefg x='a/'></abcdefg></r>", 1, &TagRecord::contentStart, 19},
      // Name characters of UTF-8 whose first bytes NEL (C2 85) and LINE SEPARATOR (E2 80 A8) share.
      {"<?xml version='1.0' encoding='UTF-8'?><r><a\xC2\xB7" "b x='1'/></r>", 1, &TagRecord::attrStart, 47},
      {"<?xml version='1.0' encoding='UTF-8'?><r><a\xE2\x80\xBF" "b x='1'/></r>", 1, &TagRecord::attrStart, 48},
      {"<?xml version='1.0' encoding='UTF-8'?><r><a\xE2\x80\xBF" "b x='1'></a\xE2\x80\xBF" "b ></r>", 2,
       &TagRecord::endTagEnd, 61},  // at the blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    ScanResult r = Scan(c.doc);
    ASSERT_EQ(r.rc, 0) << r.detail;
    ASSERT_LT(c.tag, r.tags.size());
    EXPECT_EQ(r.tags[c.tag].*c.field, c.expected);
  }
}

TEST(ScannerOffsets, Utf16UnitsAndByteOrderMark) {
  // The same document in UTF-16LE: every offset doubles and the mark's two bytes come first.
  ScanResult r = Scan(Utf16Le("<?xml version='1.0' encoding='UTF-16'?><r a='xy'><e/>t</r>", true));
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.unitSize, 2);
  const uint32_t d = 2 + 2 * 39;  // mark and declaration
  EXPECT_EQ(r.xmlDeclEnd, d);
  ASSERT_EQ(r.tags.size(), 4u);
  EXPECT_EQ(r.tags[0].tagStart, d);
  EXPECT_EQ(r.tags[0].attrStart, d + 6);
  EXPECT_EQ(r.tags[0].values[0], std::make_pair(d + 12, d + 16));
  EXPECT_EQ(r.tags[0].contentStart, d + 20);
  EXPECT_EQ(r.tags[1].contentStart, d + 24);  // 4 bytes before the position after "/>"
  EXPECT_EQ(r.tags[2].endTagStart, d + 24);
  EXPECT_EQ(r.tags[2].endTagEnd, d + 28);
  EXPECT_EQ(r.tags[3].endTagStart, d + 30);
  EXPECT_EQ(r.tags[3].endTagEnd, d + 38);  // past the '>' (2 bytes past the end tag's name)
}

TEST(ScannerOffsets, DefaultedAttributesHaveNoOffsets) {
  const std::string doc =
      "<!DOCTYPE r [<!ELEMENT r (e*)><!ATTLIST r d CDATA 'x' a CDATA #IMPLIED>"
      "<!ELEMENT e EMPTY><!ATTLIST e k CDATA 'y' m CDATA #IMPLIED>]>"
      "<r a='1'><e m='22'/><e/></r>";
  ScanResult r = Scan(doc);
  ASSERT_EQ(r.rc, 0) << r.detail;
  const uint32_t at = static_cast<uint32_t>(doc.find("<r a='1'>"));
  ASSERT_EQ(r.tags[0].values.size(), 2u);
  EXPECT_EQ(r.tags[0].values[0], std::make_pair(at + 6, at + 7));
  EXPECT_EQ(r.tags[0].values[1], std::make_pair(0u, 0u));
  // A record that held a written attribute before is reused for a default: 0 and 0 again.
  ASSERT_EQ(r.tags[3].values.size(), 1u);
  EXPECT_EQ(r.tags[3].values[0], std::make_pair(0u, 0u));
}

TEST(ScannerOffsets, ElementsFromAnEntityTakeTheReferenceSpan) {
  // Markup in a comment or processing instruction before the DOCTYPE hides neither it nor its
  // entities.
  for (const char* prolog : {"", "<!-- <r> --><?p <e/> ?>"}) {
    SCOPED_TRACE(prolog);
    const std::string doc = std::string(prolog) +
                            "<!DOCTYPE r [<!ELEMENT r ANY><!ELEMENT e ANY><!ATTLIST e q CDATA #IMPLIED>"
                            "<!ENTITY x \"<e q='1'>in</e>\">]><r>ab&x;<e/>&x;</r>";
    ScanResult r = Scan(doc);
    ASSERT_EQ(r.rc, 0) << r.detail;
    ASSERT_EQ(r.tags.size(), 8u);
    const uint32_t first = static_cast<uint32_t>(doc.find("&x;"));
    const uint32_t second = static_cast<uint32_t>(doc.rfind("&x;"));
    EXPECT_EQ(r.tags[0].tagStart, static_cast<uint32_t>(doc.find("]><r>") + 2));
    EXPECT_EQ(r.tags[1].tagStart, first);
    EXPECT_EQ(r.tags[1].values[0], std::make_pair(first, first + 3));
    EXPECT_EQ(r.tags[2].endTagEnd, first + 3);
    EXPECT_EQ(r.tags[3].tagStart, first + 3);  // the document's own <e/> after it
    EXPECT_EQ(r.tags[5].tagStart, second);
    EXPECT_EQ(r.tags[6].endTagStart, second + 3);
  }
}

TEST(ScannerOffsets, ChunksOfTheEngineDoNotMoveOffsets) {
  std::string doc = "<r>";
  for (int i = 0; i < 300; ++i) doc += "<item n='" + std::to_string(i) + "'>some text</item>";
  doc += "</r>";
  ScanResult whole = Scan(doc);
  ASSERT_EQ(whole.rc, 0);
  for (uint32_t chunk : {1u, 7u, 4096u}) {
    ScanResult r = Scan(doc, 0, chunk);
    ASSERT_EQ(r.rc, 0) << chunk;
    ASSERT_EQ(r.tags.size(), whole.tags.size());
    for (size_t i = 0; i < r.tags.size(); ++i) {
      EXPECT_EQ(r.tags[i].tagStart, whole.tags[i].tagStart) << chunk << " " << i;
      EXPECT_EQ(r.tags[i].endTagEnd, whole.tags[i].endTagEnd) << chunk << " " << i;
    }
  }
}

// The card's byte stream: first the block the caller holds, then the engine's read callback; a
// callback that answers nothing ends the data for good.
TEST(CardInputStream, FirstBlockThenTheEngine) {
  struct Engine {
    std::string data = "abcdefgh";
    uint32_t pos = 100;  // the engine's own numbering
    int calls = 0;
    static uint32_t Read(void* ctx, uint8_t* dst, uint32_t n) {
      auto* e = static_cast<Engine*>(ctx);
      ++e->calls;
      const uint32_t left = static_cast<uint32_t>(e->data.size()) - (e->pos - 100);
      const uint32_t c = n < left ? n : left;
      memcpy(dst, e->data.data() + (e->pos - 100), c);
      e->pos += c;
      return c;
    }
    static int32_t Tell(void* ctx) { return static_cast<int32_t>(static_cast<Engine*>(ctx)->pos); }
  };
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "first block of 10" : "no first block");
    Engine e;
    tagExternalValidationInfo info{};
    info.readFn = &Engine::Read;
    info.tellFn = &Engine::Tell;
    const uint8_t first[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    CvlBinMemInputStream in(block ? first : nullptr, block ? 10 : 0, &info, &e);
    std::string got;
    std::vector<uint64_t> positions;
    uint8_t buf[4];
    for (XMLSize_t n; (n = in.readBytes(buf, sizeof buf)) != 0;) {
      got.append(reinterpret_cast<char*>(buf), n);
      positions.push_back(in.curPos());
    }
    EXPECT_EQ(got, block ? "0123456789abcdefgh" : "abcdefgh");
    if (block) {
      EXPECT_EQ(positions, (std::vector<uint64_t>{4, 8, 12, 16, 18}));
      EXPECT_EQ(e.calls, 4);  // 2 bytes after the block's last 2, then 4, 2, and the 0 that ends it
    } else {
      EXPECT_EQ(positions, (std::vector<uint64_t>{4, 8}));
      EXPECT_EQ(e.calls, 3);
    }
    EXPECT_EQ(in.readBytes(buf, sizeof buf), 0u);
    EXPECT_EQ(e.calls, block ? 4 : 3);  // the end stays the end: no further call
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our tag offsets in expat's terms: start tags at their '<' with the count of attributes written
// in them (defaulted ones have no offsets), end tags at their '<' and their end, empty elements'
// ends just past "/>"; an element from an entity (its end a point, the end of the reference)
// starts and ends where its reference starts.
std::vector<std::string> OurEvents(const ScanResult& r) {
  std::vector<std::string> out;
  std::vector<uint32_t> starts;
  for (const TagRecord& t : r.tags) {
    if (t.kind == 'S') {
      size_t written = 0;
      for (const auto& v : t.values) written += v != std::make_pair(0u, 0u);
      out.push_back("S " + std::to_string(t.tagStart) + " " + std::to_string(written));
      starts.push_back(t.tagStart);
    } else {
      const uint32_t start = starts.empty() ? 0 : starts.back();
      if (!starts.empty()) starts.pop_back();
      const bool empty = t.endTagEnd - t.endTagStart == 2u * static_cast<uint32_t>(r.unitSize);
      const bool fromEntity = t.endTagEnd == t.endTagStart;
      if (fromEntity) {
        out.push_back("E " + std::to_string(start) + " -");
      } else if (empty) {
        out.push_back("E " + std::to_string(t.endTagEnd) + " -");
      } else {
        out.push_back("E " + std::to_string(t.endTagStart) + " " + std::to_string(t.endTagEnd));
      }
    }
  }
  return out;
}

// Runs every fixture of expat_offsets.py through the scanner (validated against location when
// one is given) and compares each element's offsets with expat's; each fixture's scan goes to
// check as well.
void AgreeWithExpat(const std::string& location, const std::function<void(const ScanResult&)>& check) {
  char dir[] = "/tmp/lvx_expat_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cmd = "python3 " LVX_SOURCE_DIR "/tests/xmlparse/expat_offsets.py " + std::string(dir);
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::istringstream names(ReadFile(std::string(dir) + "/list"));
  std::string name;
  int fixtures = 0;
  size_t compared = 0;
  while (std::getline(names, name)) {
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    ++fixtures;
    ScanResult r = Scan(ReadFile(std::string(dir) + "/" + name + ".xml"), 0, 0, location);
    ASSERT_EQ(r.rc, 0) << r.message << "\n" << r.detail;
    std::vector<std::string> expected;
    std::istringstream exp(ReadFile(std::string(dir) + "/" + name + ".exp"));
    for (std::string line; std::getline(exp, line);)
      if (!line.empty()) expected.push_back(line);
    const std::vector<std::string> ours = OurEvents(r);
    ASSERT_EQ(ours.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < ours.size(); ++i)
      if (ours[i] != expected[i] && mismatches++ < 5) ADD_FAILURE() << "event " << i << ": " << ours[i] << " vs expat " << expected[i];
    EXPECT_EQ(mismatches, 0u);
    compared += ours.size();
    if (check) check(r);
  }
  EXPECT_GE(fixtures, 28);
  EXPECT_GT(compared, 40000u);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(ScannerOffsets, EveryElementAgreesWithExpatInEveryEncoding) { AgreeWithExpat(std::string(), nullptr); }

// The same documents validated against a DTD the card names (they carry no DOCTYPE): the DTD is
// read as their external subset before their first byte, in every encoding, and moves no offset.
// The attribute it gives <empty/> by default has no offsets.
TEST(ScannerOffsets, ADtdOfTheCardMovesNoOffset) {
  char dir[] = "/tmp/lvx_dtd_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string dtd = std::string(dir) + "/fixture.dtd";
  std::ofstream(dtd) << "<!ELEMENT doc (#PCDATA|item|empty|nested|sp:el)*>\n"
                        "<!ATTLIST doc id CDATA #IMPLIED label CDATA #IMPLIED>\n"
                        "<!ELEMENT item (#PCDATA)>\n"
                        "<!ATTLIST item n CDATA #IMPLIED k CDATA #IMPLIED label CDATA #IMPLIED>\n"
                        "<!ELEMENT empty EMPTY>\n<!ATTLIST empty x CDATA 'by default'>\n"
                        "<!ELEMENT nested (a)>\n<!ELEMENT a (b)>\n<!ELEMENT b (#PCDATA)>\n<!ATTLIST b q CDATA #IMPLIED>\n"
                        "<!ELEMENT sp:el (#PCDATA)>\n<!ATTLIST sp:el xmlns:sp CDATA #FIXED 'urn:x' sp:at CDATA #IMPLIED>\n";
  AgreeWithExpat(dtd, [](const ScanResult& r) {
    if (r.tags.size() > 1000) return;  // the large documents have no <empty/>
    size_t defaulted = 0;
    for (const TagRecord& t : r.tags)
      for (const auto& v : t.values) defaulted += v == std::make_pair(0u, 0u);
    EXPECT_EQ(defaulted, 1u);
  });
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
