// The round trip of XML cards through the engine stand-in and the module loaded by name: a map
// validates an XML input card against a real schema (its objects mapped onto the card's type
// tree) and writes them back through an XML output card of the same tree. The two documents are
// compared in canonical form as xmllint makes it (libxml2, which we did not write); only what
// the object model does not keep is taken out of both first, each with its reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/xmlmodule/card_rows_engine_test.h"

using lvx::testing::TestIoTable;
using lvx::testing::CardRowsExit;

namespace {

// Runs a command; its standard output, and whether it exited 0.
bool RunCommand(const std::string& command, std::string& out) {
  out.clear();
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0;
}

std::string Erase(const std::string& text, const std::string& pattern) {
  return std::regex_replace(text, std::regex(pattern), "");
}

const std::string kXerces = "/usr/share/doc/libxerces-c-dev/examples/data/";
const std::string kSaml = "urn:oasis:names:tc:SAML:2.0:assertion";

class RoundTrip : public CardRowsEngineTest {
 protected:
  void PersonnelSchema() { WriteFile("schema.xsd", ReadWhole(kXerces + "personal.xsd")); }
  // The assertion schema imports XML Signature and Encryption by URL; the packages' copies stand
  // beside it, named by file.
  void SamlSchema() {
    std::string a = ReadWhole("/usr/share/xml/opensaml/saml-schema-assertion-2.0.xsd");
    a = Erase(a, "http://www.w3.org/TR/2002/REC-xmldsig-core-20020212/");
    a = Erase(a, "http://www.w3.org/TR/2002/REC-xmlenc-core-20021210/");
    WriteFile("schema.xsd", a);
    WriteFile("xmldsig-core-schema.xsd", ReadWhole("/usr/share/xml/xmltooling/xmldsig-core-schema.xsd"));
    WriteFile("xenc-schema.xsd", ReadWhole("/usr/share/xml/xmltooling/xenc-schema.xsd"));
  }
  static std::string ReadWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Runs the map on the document; the run's code.
  uint16_t Copy(const std::string& root, const std::string& document, const std::string& namespaces) {
    WriteFile("in.xml", document);
    std::string map = "map rt\nschema schema.xsd " + root + "\ninput 1 file in.xml schema=" + Path("schema.xsd") +
                      "\noutput 1 file out.xml" + (namespaces.empty() ? "" : " namespaces=\"" + namespaces + "\"") +
                      "\nexit PARSER \"\" in=1 row=1\nxmlcopy 1 1\n";
    TestIoTable loader;
    GalvMap* h = Load(Map(map), loader, nullptr, CardRowsExit);
    if (!h) return 999;
    TestIoTable io;
    io.workInMemory = true;
    GalvEngineOutput out{};
    const uint16_t rc = RunGalvMap(h, nullptr, 0, nullptr, -1, io.table(), &out, nullptr);
    if (out.pData) detail = static_cast<char*>(out.pData);
    free(out.pData);
    UnLoadGalvMap(h, loader.table());
    return rc;
  }

  // Canonical form of a file by xmllint, with the whitespace-only text between tags taken out:
  // the object model keeps no text of types without mixed content, and the output road puts a
  // line end after every tag.
  std::string Canonical(const std::string& name) {
    std::string c;
    EXPECT_TRUE(RunCommand("xmllint --c14n '" + Path(name) + "' 2>&1", c)) << name << ": " << c;
    return std::regex_replace(c, std::regex(">[ \t\n]+<"), "><");
  }

  std::string detail;
};

struct Case {
  const char* what;
  const char* root;       // the schema's root element, and "document" for a tree with the declaration
  std::string document;   // the input card
  const char* namespaces; // the output card's namespace list
};

TEST_F(RoundTrip, PersonnelDocumentsComeBackEquivalent) {
  PersonnelSchema();
  const std::string person =
      "<person id='z.1' note='a &lt; b &amp; &quot;c&quot; &#x27;d&#39;' salary='12'>"
      "<name><family>Zo\xC3\xAB &amp; \"\xC3\x9Cmit\" &lt;\xC3\x9F&gt;</family><given>&#x263A; O'Brien</given></name>"
      "<email>z@example.org</email><email><![CDATA[x<y&z@example.org]]></email><email></email>"
      "<url href='http://example.org/?a=1&amp;b=2'/><url/><link manager='z.1'/></person>";
  const std::string latin1 =
      "<?xml version='1.0' encoding='ISO-8859-1'?>\n<personnel><person id='l.1' note='caf\xE9 &amp; cr\xE8me'>"
      "<name><family>M\xFCller &lt;&#xE9;&gt;</family><given>J\xFCrgen</given></name>"
      "<email>j@example.org</email></person></personnel>";
  const Case cases[] = {
      {"the package's sample", "personnel", ReadWhole(kXerces + "personal-schema.xml"), ""},
      {"escapes, references, CDATA and non-ASCII text in UTF-8", "personnel", "<personnel>\n" + person + "\n" +
           "<person id='z.2'><name><family>B</family><given>C</given></name></person></personnel>", ""},
      {"a declaration and ISO-8859-1 text", "personnel document", latin1, ""},
      {"the root element's attributes under a document type", "personnel document",
       "<?xml version='1.0' standalone='yes'?><personnel>" + person + "</personnel>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Copy(c.root, c.document, c.namespaces), 0) << detail;
    std::string in = Canonical("in.xml");
    // The mapper hands processing instructions and the schema-location attribute (with the
    // namespace it is in) to nobody; attributes of the xml namespace, which the schema allows
    // through an attribute wildcard, have no type of the tree to go to.
    in = Erase(in, "<\\?[^?]*\\?>\n?");
    in = Erase(in, " xmlns:xsi=\"[^\"]*\"| xsi:noNamespaceSchemaLocation=\"[^\"]*\"| xml:base=\"[^\"]*\"");
    EXPECT_EQ(Canonical("out.xml"), in) << ReadFile("out.xml");
  }
}

TEST_F(RoundTrip, SamlAssertionsComeBackEquivalent) {
  SamlSchema();
  const std::string body =
      "<Issuer Format='urn:oasis:names:tc:SAML:2.0:nameid-format:entity'>https://idp.example.org</Issuer>"
      "<Subject><NameID SPNameQualifier='https://sp.example.org'>&quot;Zo\xC3\xAB&quot; &lt;z&amp;co@example.org&gt;"
      "</NameID><SubjectConfirmation Method='urn:oasis:names:tc:SAML:2.0:cm:bearer'/></Subject>"
      "<Conditions NotBefore='2026-12-19T04:00:00Z' NotOnOrAfter='2026-12-19T05:00:00Z'>"
      "<AudienceRestriction><Audience>https://sp.example.org</Audience><Audience>https://sp2.example.org</Audience>"
      "</AudienceRestriction><OneTimeUse/></Conditions>"
      "<AuthnStatement AuthnInstant='2026-12-19T04:00:00Z' SessionIndex='_s&amp;1'><AuthnContext>"
      "<AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:Password</AuthnContextClassRef>"
      "</AuthnContext></AuthnStatement>"
      "<AttributeStatement><Attribute Name='mail' FriendlyName='E-Mail &quot;work&quot;'/>"
      "<Attribute Name='cn'/></AttributeStatement>";
  auto prefixed = [](std::string s) {
    s = std::regex_replace(s, std::regex("<([A-Z])"), "<saml:$1");
    return std::regex_replace(s, std::regex("</([A-Z])"), "</saml:$1");
  };
  const std::string head = " Version='2.0' ID='_a1' IssueInstant='2026-12-19T04:00:00Z'>";
  const Case cases[] = {
      {"prefixed", "{urn:oasis:names:tc:SAML:2.0:assertion}Assertion document",
       "<saml:Assertion xmlns:saml='" + kSaml + "'" + head + prefixed(body) + "</saml:Assertion>",
       "urn:oasis:names:tc:SAML:2.0:assertion saml"},
      {"in the default namespace", "{urn:oasis:names:tc:SAML:2.0:assertion}Assertion document",
       "<Assertion xmlns='" + kSaml + "'" + head + body + "</Assertion>", "urn:oasis:names:tc:SAML:2.0:assertion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Copy(c.root, c.document, c.namespaces), 0) << detail;
    EXPECT_EQ(Canonical("out.xml"), Canonical("in.xml")) << ReadFile("out.xml");
  }
}

// Our own small schema pair: two prefixed namespaces on one document, and a recursive element.
TEST_F(RoundTrip, TwoNamespacesAndARecursiveElementComeBackEquivalent) {
  const std::string fixtures = std::string(LVX_SOURCE_DIR) + "/tests/xmlmodule/fixtures/";
  WriteFile("schema.xsd", ReadWhole(fixtures + "order.xsd"));
  WriteFile("party.xsd", ReadWhole(fixtures + "party.xsd"));
  const std::string doc =
      "<s:order xmlns:s='urn:shop' xmlns:p='urn:party' id='o&amp;1'><p:customer><p:name>Ann &lt;A&gt;</p:name>"
      "<p:note>n\xC3\xB6te</p:note></p:customer><s:line qty='2'><s:item>a</s:item></s:line>"
      "<s:line><s:order id='inner'><p:customer><p:name>B</p:name></p:customer><s:line><s:item>b</s:item></s:line>"
      "</s:order></s:line><s:line qty='3'><s:item>c</s:item></s:line></s:order>";
  ASSERT_EQ(Copy("{urn:shop}order document", doc, "urn:shop s urn:party p"), 0) << detail;
  const std::string out = ReadFile("out.xml");
  EXPECT_EQ(Canonical("out.xml"), Canonical("in.xml")) << out;
  // The root declares both namespaces once: the inner order's end does not release them.
  size_t declarations = 0;
  for (size_t at = out.find("xmlns"); at != std::string::npos; at = out.find("xmlns", at + 1)) ++declarations;
  EXPECT_EQ(declarations, 2u) << out;
}

}  // namespace
