// XML output cards: the module loaded by name writes the markup of every group and item that the
// engine's output road hands it, in the card's encoding. The cards are checked byte for byte and
// read back with tools we did not write (xmllint, iconv, uconv).
#include <gtest/gtest.h>

#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/xml_output.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/xml_card_fixture.h"

using lvx::engine::XmlOutputObject;
using lvx::engine::XmlOutputWriter;
using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;

namespace {

// glibc's iconv(3).
std::string Convert(const std::string& in, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no iconv for " + std::string(from) + " to " + to + ")";
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = out.data();
  size_t room = out.size();
  const size_t rc = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "(iconv failed)";
  out.resize(out.size() - room);
  return out;
}

class XmlOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m.InitiateLibrary(nullptr), 0); }
  void TearDown() override { m.TerminateLibrary(nullptr); }

  // Ends the fixture's instance in the module, as the engine does at the end of a run (a later
  // fixture may get the same instance address).
  void End(XmlCardFixture& f) { m.TerminateMap(f.Select(0)); }

  // Writes the objects (text form, values in UTF-8 converted to the card's encoding; a null
  // encoding takes them as they are) to the fixture's current card through the module.
  std::string Card(XmlCardFixture& f, const lvx::engine::TypeTree& tree, const std::string& objects,
                   const char* encoding = "UTF-8") {
    std::vector<XmlOutputObject> list;
    std::string error;
    EXPECT_TRUE(lvx::engine::ParseXmlOutputObjects(objects, [&](const std::string& n) { return tree.Find(n); }, list,
                                                   error))
        << error;
    if (encoding)
      for (XmlOutputObject& o : list) Recode(o, encoding);
    XmlOutputWriter w(f.instance(), f.info(), [this](uint16_t row, tagExitParamStruct* b) {
      if (row == lvx::engine::XML_ROW_ITEM_DATA) m.HandleItemData(b);
      if (row == lvx::engine::XML_ROW_GROUP_START) m.HandleGroupStart(b);
      if (row == lvx::engine::XML_ROW_GROUP_END) m.HandleGroupEnd(b);
      EXPECT_EQ(b->lRC, 0) << std::string(b->szMessage);
    });
    std::string out;
    for (const XmlOutputObject& o : list) w.Write(o, out);
    return out;
  }

  static void Recode(XmlOutputObject& o, const char* encoding) {
    if (!o.group) o.value = Convert(o.value, "UTF-8", encoding);
    for (XmlOutputObject& c : o.members) Recode(c, encoding);
  }

  XmlModule m;
};

}  // namespace

namespace {

// Runs a command on a file holding data; its standard output, and its exit status in status.
std::string Tool(const std::string& command, const std::string& data, int& status) {
  char path[] = "/tmp/lvx_xml_output_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "(no temporary file)";
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  std::string out;
  status = -1;
  if (written) {
    FILE* p = popen((command + " " + path + " 2>&1").c_str(), "r");
    if (p) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      status = pclose(p);
    }
  }
  unlink(path);
  return out;
}

const char* const kQualified =
    "type element A xml=a ns=urn:x flags=formqualified members=B charset=%d\n"
    "type element B xml=b ns=urn:x flags=formqualified members=C\n"
    "type element C xml=c ns=urn:x flags=formqualified\n"
    "root A\n";

std::string Tree(const char* form, int charset) {
  char text[1024];
  snprintf(text, sizeof text, form, charset);
  return text;
}

const char kExample[] = "<p:a xmlns:p=\"urn:x\">\n<p:b>\n<p:c>1&lt;2</p:c>\n</p:b>\n</p:a>\n";

}  // namespace

TEST_F(XmlOutputTest, QualifiedGroupsAndAnEscapedItemAreByteEqualAndReadByXmllint) {
  const auto tree = XmlCardFixture::Tree(Tree(kQualified, 12));
  XmlCardFixture f(tree, 0, 1);
  f.namespaceList = "urn:x p";
  f.Select(0);
  const std::string card = Card(f, tree, "A{ B{ C=1%3C2 } }");
  EXPECT_EQ(card, kExample);
  int status = 0;
  const std::string c14n = Tool("xmllint --c14n", card, status);
  EXPECT_EQ(status, 0) << c14n;
  EXPECT_EQ(c14n, "<p:a xmlns:p=\"urn:x\">\n<p:b>\n<p:c>1&lt;2</p:c>\n</p:b>\n</p:a>");
}

TEST_F(XmlOutputTest, OtherEncodingsConvertBackToTheSameText) {
  struct Case {
    int charset;
    const char* iconvName;  // for the item values
    const char* back;       // the tool that converts the card to UTF-8
  } cases[] = {
      {14, "UTF-16BE", "iconv -f UTF-16BE -t UTF-8"},
      {13, "UTF-16LE", "iconv -f UTF-16LE -t UTF-8"},
      {39, "IBM037", "uconv -f ibm-037 -t UTF-8"},
      {16, "UTF-32BE", "iconv -f UTF-32BE -t UTF-8"},
      {15, "UTF-32LE", "iconv -f UTF-32LE -t UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back);
    const auto tree = XmlCardFixture::Tree(Tree(kQualified, c.charset));
    XmlCardFixture f(tree, 0, 1);
    f.namespaceList = "urn:x p";
    f.Select(0);
    const std::string card = Card(f, tree, "A{ B{ C=1%3C2 } }", c.iconvName);
    int status = 0;
    EXPECT_EQ(Tool(c.back, card, status), kExample);
    EXPECT_EQ(status, 0);
    End(f);
  }
}

namespace {

// A text in an encoding through a converter we did not write: "iconv" or "uconv" (ICU's).
std::string Converted(const char* tool, const std::string& text, const char* from, const char* to, int& status) {
  return Tool(std::string(tool) + " -f '" + from + "' -t '" + to + "'", text, status);
}

// "%HH" for every byte: a value of the objects' text form.
std::string PercentForm(const std::string& bytes) {
  std::string out;
  char hex[4];
  for (unsigned char b : bytes) {
    snprintf(hex, sizeof hex, "%%%02X", b);
    out += hex;
  }
  return out;
}

// The UTF-8 text in the encoding, in the objects' text form.
std::string ValueIn(const char* tool, const std::string& text, const char* encoding) {
  int status = 0;
  const std::string value = Converted(tool, text, "UTF-8", encoding, status);
  EXPECT_EQ(status, 0) << value;
  return PercentForm(value);
}

// The card read back into UTF-8 by the tool; what it reads must be well-formed to xmllint.
std::string ReadBack(const std::string& card, const char* tool, const char* encoding) {
  int status = 0;
  const std::string back = Converted(tool, card, encoding, "UTF-8", status);
  EXPECT_EQ(status, 0) << back;
  const std::string lint = Tool("xmllint --noout", back, status);
  EXPECT_EQ(status, 0) << lint;
  return back;
}

}  // namespace

TEST_F(XmlOutputTest, EveryCharacterSetCodeWritesACardThatConvertsBackToTheSameText) {
  // Every code that names an encoding, with a text the encoding holds and a converter that knows
  // it. The value goes to the module in the card's encoding, as the engine hands it over.
  struct Case {
    int code;
    const char* tool;
    const char* encoding;
    const char* text;  // UTF-8
  } cases[] = {
      {1, "iconv", "ISO-8859-1", "\xC3\xA9"},
      {2, "uconv", "ibm-1047_P100-1995,swaplfnl", "\xC3\xA9"},
      {3, "iconv", "UTF-16BE", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {4, "iconv", "EUC-JP", "\xE6\x97\xA5\xCE\x91"},
      {5, "iconv", "SHIFT_JIS", "\xE6\x97\xA5\xCE\x91"},
      {6, "iconv", "IBM939", "\xE6\x97\xA5\xCE\x91"},
      {7, "iconv", "MS_KANJI", "\xE6\x97\xA5\xCE\x91"},
      {8, "iconv", "ISO-2022-JP", "\xE6\x97\xA5\xCE\x91"},  // Α is the bytes 26 21 ("&!") once shifted
      {9, "iconv", "UTF-16LE", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {10, "iconv", "UTF-8", "\xC3\xA9\xE2\x82\xAC"},
      {11, "iconv", "ISO-8859-1", "\xC3\xA9"},
      {12, "iconv", "UTF-8", "\xC3\xA9\xE2\x82\xAC"},
      {13, "iconv", "UTF-16LE", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {14, "iconv", "UTF-16BE", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {15, "iconv", "UTF-32LE", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {16, "iconv", "UTF-32BE", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {17, "iconv", "ISO-8859-1", "\xC3\xA9"},
      {18, "iconv", "ISO-8859-2", "\xC4\x8D"},
      {19, "iconv", "ISO-8859-3", "\xC4\x9D"},
      {20, "iconv", "ISO-8859-4", "\xC4\x81"},
      {21, "iconv", "ISO-8859-5", "\xD0\x96"},
      {22, "iconv", "ISO-8859-6", "\xD8\xB9"},
      {23, "iconv", "ISO-8859-7", "\xCE\x91"},
      {24, "iconv", "ISO-8859-8", "\xD7\x90"},
      {25, "iconv", "ISO-8859-9", "\xC5\x9F"},
      {26, "iconv", "ISO-8859-10", "\xC4\x81"},
      {27, "iconv", "ISO-8859-13", "\xC4\x85"},
      {28, "iconv", "ISO-8859-14", "\xC5\xB5"},
      {29, "iconv", "ISO-8859-15", "\xE2\x82\xAC"},
      {30, "iconv", "WINDOWS-1250", "\xC4\x8D"},
      {31, "iconv", "WINDOWS-1251", "\xD0\x96"},
      {32, "iconv", "WINDOWS-1252", "\xE2\x82\xAC"},
      {33, "iconv", "WINDOWS-1253", "\xCE\x91"},
      {34, "iconv", "WINDOWS-1254", "\xC5\x9F"},
      {35, "iconv", "WINDOWS-1255", "\xD7\x90"},
      {36, "iconv", "WINDOWS-1256", "\xD8\xB9"},
      {37, "iconv", "WINDOWS-1257", "\xC4\x85"},
      {38, "iconv", "WINDOWS-1258", "\xC6\xB0"},
      {39, "iconv", "IBM037", "\xC3\xA9"},
      {40, "iconv", "IBM273", "\xC3\xA9"},
      {41, "iconv", "IBM277", "\xC3\xA9"},
      {42, "iconv", "IBM278", "\xC3\xA9"},
      {43, "iconv", "IBM280", "\xC3\xA9"},
      {44, "iconv", "IBM284", "\xC3\xA9"},
      {45, "iconv", "IBM285", "\xC3\xA9"},
      {46, "iconv", "IBM297", "\xC3\xA9"},
      {47, "iconv", "IBM500", "\xC3\xA9"},
      {48, "iconv", "IBM871", "\xC3\xA9"},
      {49, "iconv", "IBM1047", "\xC3\xA9"},
      {50, "iconv", "IBM1140", "\xE2\x82\xAC"},
      {51, "iconv", "IBM1141", "\xE2\x82\xAC"},
      {52, "iconv", "IBM1142", "\xE2\x82\xAC"},
      {53, "iconv", "IBM1143", "\xE2\x82\xAC"},
      {54, "iconv", "IBM1144", "\xE2\x82\xAC"},
      {55, "iconv", "IBM1145", "\xE2\x82\xAC"},
      {56, "iconv", "IBM1146", "\xE2\x82\xAC"},
      {57, "iconv", "IBM1147", "\xE2\x82\xAC"},
      {58, "iconv", "IBM1148", "\xE2\x82\xAC"},
      {59, "iconv", "IBM1149", "\xE2\x82\xAC"},
      {60, "iconv", "KOI8-R", "\xD0\x96"},
      {61, "iconv", "KOI8-U", "\xD1\x97"},
      {62, "iconv", "SHIFT_JIS", "\xE6\x97\xA5\xCE\x91"},
      {63, "iconv", "EUC-JP", "\xE6\x97\xA5\xCE\x91"},
      {64, "iconv", "ISO-2022-JP", "\xE6\x97\xA5\xCE\x91"},
      {65, "iconv", "GB2312", "\xE4\xB8\xAD"},
      {66, "iconv", "GBK", "\xE4\xB8\xAD"},
      {67, "iconv", "GB18030", "\xE4\xB8\xAD\xF0\x9D\x84\x9E"},
      {68, "iconv", "BIG5", "\xE4\xB8\xAD"},
      {69, "iconv", "EUC-KR", "\xED\x95\x9C"},
      {70, "iconv", "ISO-2022-KR", "\xED\x95\x9C\xE2\x94\x80"},  // ─ is the bytes 26 21 once shifted
      {71, "iconv", "TIS-620", "\xE0\xB8\x81"},
      {72, "iconv", "US-ASCII", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.encoding);
    const auto tree = XmlCardFixture::Tree(Tree(kQualified, c.code));
    XmlCardFixture f(tree, 0, 1);
    f.namespaceList = "urn:x p";
    f.Select(0);
    const std::string value = ValueIn(c.tool, std::string("1<2&") + c.text + "'\">", c.encoding);
    const std::string card = Card(f, tree, "A{ B{ C=" + value + " } }", nullptr);
    EXPECT_EQ(ReadBack(card, c.tool, c.encoding), std::string("<p:a xmlns:p=\"urn:x\">\n<p:b>\n<p:c>1&lt;2&amp;") +
                                                     c.text + "&apos;&quot;&gt;</p:c>\n</p:b>\n</p:a>\n");
    End(f);
  }
}

TEST_F(XmlOutputTest, NamesAndPrefixesOutsideAsciiEndInTheEncodingsInitialState) {
  // Each cached text (a name, a prefix) is written on its own and then put next to markup: in a
  // stateful encoding it must shift back before the ">" or ":" after it.
  struct Case {
    int code;
    const char* tool;
    const char* encoding;
    const char* prefix;  // UTF-8
    const char* name;
  } cases[] = {
      {64, "iconv", "ISO-2022-JP", "\xE6\x97\xA5", "\xCE\x91\xCE\x92"},  // 日 and ΑΒ, each shifted
      {8, "iconv", "ISO-2022-JP", "\xE6\x97\xA5", "\xCE\x91"},
      {70, "iconv", "ISO-2022-KR", "\xED\x95\x9C", "\xEA\xB8\x80"},
      {6, "iconv", "IBM939", "\xE6\x97\xA5", "\xE6\x9C\xAC"},
      {3, "iconv", "UTF-16BE", "\xE6\x97\xA5", "\xF0\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.encoding);
    const auto tree = XmlCardFixture::Tree(std::string("type element A xml=") + c.name +
                                           " ns=urn:x flags=formqualified members=B charset=" + std::to_string(c.code) +
                                           "\ntype element B xml=" + c.name + " ns=urn:x flags=formqualified\nroot A\n");
    XmlCardFixture f(tree, 0, 1);
    f.namespaceList = std::string("urn:x ") + c.prefix;
    f.Select(0);
    const std::string card = Card(f, tree, "A{ B=" + ValueIn(c.tool, "v", c.encoding) + " }", nullptr);
    const std::string p = c.prefix, n = c.name;
    EXPECT_EQ(ReadBack(card, c.tool, c.encoding), "<" + p + ":" + n + " xmlns:" + p + "=\"urn:x\">\n<" + p + ":" + n +
                                                     ">v</" + p + ":" + n + ">\n</" + p + ":" + n + ">\n");
    End(f);
  }
}

TEST_F(XmlOutputTest, DefaultNamespaceAttributesAfterAMoveBackAndTheXmlDeclaration) {
  const char* const form =
      "type document Doc members=Decl,A charset=12\n"
      "type 270 Decl members=Version,Encoding\n"
      "type attribute Version xml=version\n"
      "type encoding Encoding xml=encoding\n"
      "type element A xml=a ns=urn:x flags=formqualified members=Id,C,E\n"
      "type attribute Id xml=id\n"
      "type element C xml=c ns=urn:x flags=formqualified\n"
      "type element E xml=e members=N,Text flags=2\n"
      "type attribute N xml=n\n"
      "type simplecontent Text\n"
      "root Doc\n";
  const auto tree = XmlCardFixture::Tree(form);
  struct Case {
    const char* namespaces;
    const char* objects;
    const char* want;
  } cases[] = {
      // An empty prefix: the default namespace, no prefixes on names.
      {"urn:x", "A{ C=v }", "<a xmlns=\"urn:x\">\n<c>v</c>\n</a>\n"},
      // The attribute writes over the ">" of the start tag and closes it again.
      {"urn:x p", "A{ Id=7%22 C=v }", "<p:a xmlns:p=\"urn:x\" id=\"7&quot;\">\n<p:c>v</p:c>\n</p:a>\n"},
      {"", "A{ Id=1 Id=2 }", "<a id=\"1\" id=\"2\"></a>\n"},  // a group end puts no line end first
      // The declaration's pseudo-attributes each write over the last ">", and its end too.
      {"", "Decl{ Version=1.0 Encoding=UTF-8 } A{ C=x%26y }",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n<c>x&amp;y</c>\n</a>\n"},
      // Text beside attributes has no markup of its own, but is escaped like any element's value.
      {"", "A{ E{ N=1 Text=a%3Cb%26%22c } }", "<a>\n<e n=\"1\">a&lt;b&amp;&quot;c</e>\n</a>\n"},
      // The owner of the declarations is released when its group ends: a second root declares again.
      {"urn:x p", "A{ } A{ }", "<p:a xmlns:p=\"urn:x\"></p:a>\n<p:a xmlns:p=\"urn:x\"></p:a>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    XmlCardFixture f(tree, 0, 1);
    f.namespaceList = c.namespaces;
    f.Select(0);
    const std::string card = Card(f, tree, c.objects);
    EXPECT_EQ(card, c.want);
    int status = 0;
    const std::string lint = Tool("xmllint --noout", card, status);
    // A repeated attribute and two roots are what the items say, not well-formed documents.
    if (std::string(c.objects).find("Id=1 Id=2") == std::string::npos && std::string(c.objects) != "A{ } A{ }") {
      EXPECT_EQ(status, 0) << lint;
    }
    End(f);
  }
}

TEST_F(XmlOutputTest, TheDeclaredEncodingTakesOverAfterTheDeclaration) {
  const char* const form =
      "type document Doc members=Decl,A charset=12\n"
      "type 270 Decl members=Version,Encoding\n"
      "type attribute Version xml=version\n"
      "type encoding Encoding xml=encoding\n"
      "type element A xml=a\n"
      "root Doc\n";
  const auto tree = XmlCardFixture::Tree(form);
  // The whole card is in the declared encoding, the declaration too, with a byte-order mark
  // where the encoding has no byte order of its own; xmllint reads it by its declaration.
  struct Case {
    const char* declared;
    const char* iconvName;  // to read the card back
    const char* head;       // the card's first bytes
    size_t headLength;
    const char* valueEncoding = nullptr;  // the value's, when not iconvName's
  } cases[] = {
      {"UTF-16BE", "UTF-16BE", "\0<\0?\0x", 6},
      {"UTF-16LE", "UTF-16LE", "<\0?\0x\0", 6},
      {"UTF-16", "UTF-16", "\xFF\xFE<\0?\0", 6, "UTF-16LE"},
      {"UTF-8", "UTF-8", "<?xml", 5},
      {"ISO-8859-1", "ISO-8859-1", "<?xml", 5},
      {"windows-1252", "WINDOWS-1252", "<?xml", 5},
      {"IBM037", "IBM037", "\x4C\x6F\xA7\x94", 4},
      {"IBM1140", "IBM1140", "\x4C\x6F\xA7\x94", 4},
      {"IBM1047", "IBM1047", "\x4C\x6F\xA7\x94", 4},
      {"EBCDIC-CP-US", "EBCDIC-CP-US", "\x4C\x6F\xA7\x94", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    XmlCardFixture f(tree, 0, 1);
    f.Select(0);
    const std::string value = ValueIn("iconv", "\xC3\xA9<", c.valueEncoding ? c.valueEncoding : c.iconvName);
    const std::string card = Card(f, tree, std::string("Decl{ Version=1.0 Encoding=") + c.declared + " } A=" + value,
                                  nullptr);
    int status = 0;
    EXPECT_EQ(card.substr(0, c.headLength), std::string(c.head, c.headLength));
    const std::string back = Converted("iconv", card, c.iconvName, "UTF-8", status);
    EXPECT_EQ(status, 0) << back;
    EXPECT_EQ(back, std::string("<?xml version=\"1.0\" encoding=\"") + c.declared + "\"?>\n<a>\xC3\xA9&lt;</a>\n");
    const std::string lint = Tool("xmllint --noout", card, status);
    EXPECT_EQ(status, 0) << lint;
    End(f);
  }
}

TEST_F(XmlOutputTest, AnEncodingNoTranscoderWritesFailsTheCardNamingIt) {
  const char* const form =
      "type document Doc members=Decl,A charset=12\n"
      "type 270 Decl members=Version,Encoding\n"
      "type attribute Version xml=version\n"
      "type encoding Encoding xml=encoding\n"
      "type element A xml=a\n"
      "root Doc\n";
  const auto tree = XmlCardFixture::Tree(form);
  XmlCardFixture f(tree, 0, 1);
  f.Select(0);
  std::vector<XmlOutputObject> list;
  std::string error;
  ASSERT_TRUE(lvx::engine::ParseXmlOutputObjects("Decl{ Version=1.0 Encoding=FOO-BAR } A=v",
                                                 [&](const std::string& n) { return tree.Find(n); }, list, error));
  std::vector<int> codes;
  std::vector<std::string> details;
  XmlOutputWriter w(f.instance(), f.info(), [&](uint16_t row, tagExitParamStruct* b) {
    if (row == lvx::engine::XML_ROW_ITEM_DATA) m.HandleItemData(b);
    if (row == lvx::engine::XML_ROW_GROUP_START) m.HandleGroupStart(b);
    if (row == lvx::engine::XML_ROW_GROUP_END) m.HandleGroupEnd(b);
    codes.push_back(b->lRC);
    details.push_back(b->pOutData ? std::string(static_cast<char*>(b->pOutData), b->dwOutLen) : "");
  });
  std::string out;
  for (const XmlOutputObject& o : list) w.Write(o, out);
  // The group start and the version pass; the encoding item fails, and so does the element
  // after the declaration (the declaration's own end is still written in its default column).
  ASSERT_EQ(codes.size(), 5u);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  for (size_t i : {2, 4}) {
    EXPECT_EQ(codes[i], -13) << i;
    EXPECT_NE(details[i].find("\"FOO-BAR\""), std::string::npos) << details[i];
  }
  EXPECT_EQ(out.find("<a>"), std::string::npos);
}

TEST_F(XmlOutputTest, UnitsOfWideEncodingsAreEscapedWholeAndEachColumnKeepsItsOwnEscapes) {
  // Two cards, UTF-16LE and UTF-8, written alternately by one handler.
  const char* const form =
      "type element W xml=w charset=13\n"
      "type element N xml=n charset=12\n";
  const auto tree = XmlCardFixture::Tree(form);
  XmlCardFixture f(tree, 0, 2, {"W", "N"});
  for (int round = 0; round < 2; ++round) {
    f.Select(0);
    // U+0A3C is the bytes 3C 0A: its first byte is "<" to a byte-wise scan.
    const std::string wide = Card(f, tree, "W=%E0%A8%BC%3C", "UTF-16LE");
    EXPECT_EQ(Convert(wide, "UTF-16LE", "UTF-8"), "<w>\xE0\xA8\xBC&lt;</w>\n");
    f.Select(1);
    EXPECT_EQ(Card(f, tree, "N=a%3Eb"), "<n>a&gt;b</n>\n");
  }
}

TEST_F(XmlOutputTest, DirectCallsLeaveWhatTheyDoNotWrite) {
  const char* const form =
      "type document Doc members=A,Decl,Other charset=12\n"
      "type element A xml=a members=B\n"
      "type element B xml=b\n"
      "type 270 Decl\n"
      "type 280 Other\n"
      "root Doc\n";
  const auto tree = XmlCardFixture::Tree(form);
  XmlCardFixture f(tree, 0, 1);
  f.Select(0);
  tagExtParserInfo* pi = f.info();
  char start[64], end[64];
  int32_t startLength = -1, endLength = -1;
  uint8_t data[64];
  uint32_t dataLength = 0;
  std::string value = "plain";
  uint32_t valueLength = static_cast<uint32_t>(value.size());
  pi->startBuffer = start;
  pi->endBuffer = end;
  pi->startLength = &startLength;
  pi->endLength = &endLength;
  pi->itemData = reinterpret_cast<uint8_t*>(value.data());
  pi->itemDataLength = &valueLength;
  pi->dataBuffer = data;
  pi->dataLength = &dataLength;
  // A value without a reserved character: the data buffer and its length stay as they were.
  memset(data, 0xEE, sizeof data);
  pi->itemType = static_cast<uint16_t>(tree.Find("B"));
  m.HandleItemData(f.Select(0));
  EXPECT_EQ(dataLength, 0u);
  EXPECT_EQ(data[0], 0xEE);
  EXPECT_EQ(std::string(start, startLength), "<b>");
  // GetXmlSyntax of kinds 270 and 280: lengths 5 and 2, nothing written.
  for (const char* name : {"Decl", "Other"}) {
    memset(start, 0xEE, sizeof start);
    pi->itemType = static_cast<uint16_t>(tree.Find(name));
    m.GetXmlSyntax(f.Select(0));
    EXPECT_EQ(startLength, 5);
    EXPECT_EQ(endLength, 2);
    EXPECT_EQ(static_cast<uint8_t>(start[0]), 0xEE);
  }
  // GetXmlSyntax of an element: no line ends, and it keeps no state.
  pi->itemType = static_cast<uint16_t>(tree.Find("A"));
  m.GetXmlSyntax(f.Select(0));
  EXPECT_EQ(std::string(start, startLength), "<a>");
  EXPECT_EQ(std::string(end, endLength), "</a>");
  // A group end without an end-length cell writes nothing, and still clears the pending line end.
  m.HandleGroupStart(f.Select(0));
  EXPECT_EQ(std::string(start, startLength), "<a>");
  pi->endLength = nullptr;
  memset(end, 0xEE, sizeof end);
  EXPECT_EQ(m.HandleGroupEnd(f.Select(0)), 259);
  EXPECT_EQ(static_cast<uint8_t>(end[0]), 0xEE);
  pi->endLength = &endLength;
  pi->itemType = static_cast<uint16_t>(tree.Find("B"));
  m.HandleItemData(f.Select(0));
  EXPECT_EQ(std::string(start, startLength), "<b>");  // no line end in front
  // A type the map does not hold: nothing is written or stored.
  startLength = endLength = -7;
  pi->itemType = 999;
  m.HandleItemData(f.Select(0));
  m.HandleGroupStart(f.Select(0));
  EXPECT_EQ(m.HandleGroupEnd(f.Select(0)), 0);
  EXPECT_EQ(startLength, -7);
  EXPECT_EQ(endLength, -7);
}

TEST_F(XmlOutputTest, AMoveBackGoesToTheEnginesOutputRecordWhenItHasOne) {
  // An attribute and the declaration's encoding write over the ">" before them: with an output
  // record the engine keeps its position there (both words), and its own position stays.
  struct Case {
    int charset;
    const char* kind;
    uint32_t back;  // the length of ">" in the card's encoding
  } cases[] = {{12, "attribute", 1}, {13, "attribute", 2}, {16, "attribute", 4}, {12, "encoding", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.charset) + " " + c.kind);
    const auto tree = XmlCardFixture::Tree("type element A xml=a members=X charset=" + std::to_string(c.charset) +
                                           "\ntype " + c.kind + " X xml=x\nroot A\n");
    XmlCardFixture f(tree, 0, 1);
    f.Select(0);
    EngineOutputRecord record{};
    record.position1 = 100;
    record.position2 = 90;
    InstanceSet* in = f.instance();
    in->outputRecord = &record;
    in->outputPosition = in->outputPositionCopy1 = in->outputPositionCopy2 = 50;
    tagExtParserInfo* pi = f.info();
    char start[64], end[64];
    int32_t startLength = 0, endLength = 0;
    std::string value = std::string(c.kind) == "encoding" ? "UTF-8" : "v";
    uint32_t valueLength = static_cast<uint32_t>(value.size());
    pi->startBuffer = start;
    pi->endBuffer = end;
    pi->startLength = &startLength;
    pi->endLength = &endLength;
    pi->itemData = reinterpret_cast<uint8_t*>(value.data());
    pi->itemDataLength = &valueLength;
    pi->dataBuffer = nullptr;
    pi->itemType = static_cast<uint16_t>(tree.Find("X"));
    m.HandleItemData(f.Select(0));
    EXPECT_EQ(f.exit()->lRC, 0);
    EXPECT_EQ(record.position1, 100 - c.back);
    EXPECT_EQ(record.position2, 90 - c.back);
    EXPECT_EQ(in->outputPosition, 50u);
    EXPECT_EQ(in->outputPositionCopy1, 50u);
    in->outputRecord = nullptr;
    End(f);
  }
}
