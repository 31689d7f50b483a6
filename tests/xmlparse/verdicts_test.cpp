// Validation verdicts of the module on documents of two real schemas installed from packages
// (Xerces-C's example personnel schema, SAML 2.0 assertions with XML Signature and Encryption),
// each document judged three ways: by the module (its type tree built from the same schema), by
// xmllint --schema (libxml2) and by a plain Xerces-C SAX2 validating parse. All three agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "platform/engine/type_tree.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlparse/card_harness.h"
#include "tests/xmlparse/xerces_leaks.h"

using namespace xercesc;
using lvx::testing::CardHarness;
using lvx::testing::XmlModule;

namespace {

// Opens in binary mode so that the bytes arrive unchanged, and throws when the file cannot be
// opened. A package that is not installed therefore fails the test at once instead of feeding an
// empty schema or sample to the judges.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both overrides matter. The base class ignores error(), which is how Xerces-C reports validity
// violations, and throws from fatalError(). Counting in both lets a parse run on after a validity
// error and leaves one number to test. Warnings keep the base behaviour and do not count against a
// document.
class CountErrors : public DefaultHandler {
 public:
  void error(const SAXParseException&) override { ++errors; }
  void fatalError(const SAXParseException&) override { ++errors; }
  int errors = 0;
};

// A plain Xerces-C SAX2 validating parse of doc (system id: a file in dir) against location
// ("namespace path" or a no-namespace path).
bool XercesValid(const std::string& doc, const std::string& systemId, const std::string& ns, const std::string& xsd) {
  std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
  reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
  reader->setFeature(XMLUni::fgXercesSchema, true);
  // With the dynamic feature off, validation is unconditional. With it on, a document for which no
  // grammar is named would only be checked for well-formedness and would pass.
  reader->setFeature(XMLUni::fgXercesDynamic, false);
  // With a namespace the property takes pairs separated by white space, so urn:k and
  // /tmp/d/kinds.xsd become "urn:k /tmp/d/kinds.xsd"; without one it is the bare path. A path
  // containing a space would be split into wrong pairs. The transcoded string belongs to this
  // function and is released after the parse, on the failing path as well.
  XMLCh* loc = XMLString::transcode((ns.empty() ? xsd : ns + " " + xsd).c_str());
  reader->setProperty(ns.empty() ? XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation
                                 : XMLUni::fgXercesSchemaExternalSchemaLocation,
                      loc);
  CountErrors errors;
  reader->setErrorHandler(&errors);
  // The source reads the caller's buffer in place, so doc has to outlive the parse. The system id
  // is not opened as a file here; it is the base against which relative names in the document,
  // such as list.xsd in a schema hint, are resolved.
  MemBufInputSource source(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), systemId.c_str());
  try {
    reader->parse(source);
  } catch (...) {
    // An exception counts as one more error, so a parse that breaks off gives the verdict "not
    // valid" rather than ending the test. Only zero against nonzero matters, so counting a problem
    // twice does no harm.
    ++errors.errors;
  }
  XMLString::release(&loc);
  return errors.errors == 0;
}

// A plain Xerces-C SAX2 parse that validates doc by the DOCTYPE it carries (system id: a file in
// the directory of its DTD).
bool XercesValidByDoctype(const std::string& doc, const std::string& systemId) {
  // No schema location is set on this reader, so the grammar comes from the document's own
  // DOCTYPE. The DTD's relative name is resolved against systemId, which is why that has to lie in
  // the DTD's directory even though the text is parsed from memory.
  std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
  reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
  reader->setFeature(XMLUni::fgXercesDynamic, false);
  CountErrors errors;
  reader->setErrorHandler(&errors);
  MemBufInputSource source(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), systemId.c_str());
  try {
    reader->parse(source);
  } catch (...) {
    ++errors.errors;
  }
  return errors.errors == 0;
}

// Gives each test an initialised module and an empty temporary directory, where Copy places the
// schemas and the two judging methods write the current document. Xerces-C is started once for the
// whole suite and stopped after the last test; the readers are locals of the helper functions, so
// they are gone before Terminate.
class Verdicts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XMLPlatformUtils::Initialize(); }
  static void TearDownTestSuite() { XMLPlatformUtils::Terminate(); }
  void SetUp() override {
    ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
    // mkdtemp replaces the six trailing X characters in place, so this has to be a writable array
    // and not a string literal.
    char t[] = "/tmp/lvx_verdict_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    m.TerminateLibrary(nullptr);
    // TearDown also runs after a failed assertion in SetUp. If that happened before dir was set,
    // the command has no operand and removes nothing.
    std::system(("rm -rf " + dir).c_str());
  }
  // A non-empty text is written as it is and from is ignored, which is why callers with generated
  // or edited schemas pass "" for from. An empty text means "copy the file", so this method cannot
  // create an empty file.
  void Copy(const std::string& from, const std::string& name, const std::string& text = std::string()) {
    std::ofstream(dir + "/" + name, std::ios::binary) << (text.empty() ? ReadFile(from) : text);
  }

  struct Doc {
    const char* what;
    std::string text;
    bool valid;
    // The default initialiser lets a table row stop after valid. An empty string means the listing
    // is not compared, not that no objects are expected.
    std::string listing = std::string();  // when given, the objects the engine must get
  };
  // The type tree comes from treeXsdName when one is given, else from the card's schema.
  // withXmllint false: xmllint is not asked (given --schema it reads no schema hints of the document).
  void Judge(const std::string& xsdName, const std::string& root, const std::string& ns, const std::vector<Doc>& docs,
             bool withXmllint = true, const std::string& treeXsdName = std::string()) {
    const std::string xsd = dir + "/" + xsdName;
    lvx::engine::TypeTree tree;
    std::string err;
    ASSERT_TRUE(lvx::engine::BuildSchemaTree(dir + "/" + (treeXsdName.empty() ? xsdName : treeXsdName), root, tree, err))
        << err;
    for (const Doc& d : docs) {
      SCOPED_TRACE(d.what);
      const std::string file = dir + "/doc.xml";
      // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
      // and closed before xmllint opens it. Each document overwrites the previous one.
      std::ofstream(file, std::ios::binary) << d.text;
      CardHarness h(tree);
      tagExitParamStruct* exit = h.Card(d.text);
      // The card gets the path alone, without the namespace that XercesValid puts before it. It is
      // filled in after Card() has set up the call and before the module is asked to validate;
      // snprintf keeps it within the field and terminated.
      snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", xsd.c_str());
      m.ValidateXMLInput(exit);
      const int rc = exit->lRC;
      // The output is copied by its stated length, then freed and the pointer cleared before
      // HandleXMLFreeInstance gets the same structure, so that call finds no pointer to freed
      // memory. The code and the text are both taken before that call and serve as the failure
      // message below.
      const std::string detail = exit->pOutData ? std::string(static_cast<char*>(exit->pOutData), exit->dwOutLen) : "";
      free(exit->pOutData);
      exit->pOutData = nullptr;
      m.HandleXMLFreeInstance(exit);
      EXPECT_TRUE(rc == 0 || rc == 2 || rc == -1) << rc << " " << detail;  // a verdict, not a mapping failure
      // Codes 0 and 2 both count as valid and -1 as not valid. The check above is needed as well:
      // a code of 1 on a valid document would satisfy this line, and -5 on an invalid one would
      // too, though neither is among the accepted verdicts.
      EXPECT_EQ(rc >= 0, d.valid) << detail;
      if (withXmllint) {
        // Any nonzero status counts as a rejection, including one from a schema that xmllint
        // cannot load. The valid rows of a table are therefore what shows that the tool ran and
        // the schema compiled; a table of invalid rows alone would prove little. The --nonet
        // option keeps it from fetching imports over the network.
        const int lint =
            std::system(("xmllint --noout --nonet --schema '" + xsd + "' '" + file + "' >/dev/null 2>&1").c_str());
        EXPECT_EQ(lint == 0, d.valid) << "xmllint";
      }
      EXPECT_EQ(XercesValid(d.text, file, ns, xsd), d.valid) << "Xerces-C SAX2";
      if (d.valid) {
        // Guards against a positive verdict reached without the content being mapped. The smallest
        // listing in these tests, an envelope with an empty header and body, has four objects:
        // Envelope, sequence, Header and Body.
        EXPECT_GT(h.objects.size(), 3u);
      }
      if (!d.listing.empty()) {
        EXPECT_EQ(h.Listing(), d.listing);
      }
    }
  }

  // The card names a DTD and the documents have no DOCTYPE: the module validates them against
  // the card's DTD, xmllint --dtdvalid against the same file, and a plain Xerces-C SAX2 parse
  // reads each with a DOCTYPE naming the DTD put in front of its root. The type tree comes from
  // a schema of the same structure.
  void JudgeByDtd(const std::string& dtdName, const std::string& xsdName, const std::string& root,
                  const std::vector<Doc>& docs) {
    const std::string dtd = dir + "/" + dtdName;
    lvx::engine::TypeTree tree;
    std::string err;
    ASSERT_TRUE(lvx::engine::BuildSchemaTree(dir + "/" + xsdName, root, tree, err)) << err;
    for (const Doc& d : docs) {
      SCOPED_TRACE(d.what);
      // A DOCTYPE already in the text would make the module's case a different one, and the copy
      // for Xerces-C would end up with two, which is not well-formed.
      ASSERT_EQ(d.text.find("<!DOCTYPE"), std::string::npos);
      const std::string file = dir + "/doc.xml";
      std::ofstream(file, std::ios::binary) << d.text;
      CardHarness h(tree);
      tagExitParamStruct* exit = h.Card(d.text);
      snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", dtd.c_str());
      m.ValidateXMLInput(exit);
      const int rc = exit->lRC;
      const std::string detail = exit->pOutData ? std::string(static_cast<char*>(exit->pOutData), exit->dwOutLen) : "";
      free(exit->pOutData);
      exit->pOutData = nullptr;
      m.HandleXMLFreeInstance(exit);
      // Narrower than in Judge: here 0 is the only code for a valid document, and 2 fails the
      // test.
      EXPECT_TRUE(rc == 0 || rc == -1) << rc << " " << detail;
      EXPECT_EQ(rc == 0, d.valid) << detail;
      const int lint =
          std::system(("xmllint --noout --nonet --dtdvalid '" + dtd + "' '" + file + "' >/dev/null 2>&1").c_str());
      EXPECT_EQ(lint == 0, d.valid) << "xmllint";
      std::string withDoctype = d.text;
      size_t at = 0;
      // Nothing may stand before an XML declaration, so the DOCTYPE goes after it. For a text that
      // begins with <?xml version='1.0'?> the closing ?> is found at 19 and at becomes 21; without
      // a declaration it stays 0. The space in the prefix keeps a processing instruction such as
      // xml-stylesheet from being taken for the declaration.
      if (withDoctype.rfind("<?xml ", 0) == 0) at = withDoctype.find("?>") + 2;
      withDoctype.insert(at, "<!DOCTYPE " + root + " SYSTEM '" + dtdName + "'>");
      // Only this copy in memory has the DOCTYPE. The file on disk stays without one, and its path
      // is passed just so that the DTD's relative name resolves into dir.
      EXPECT_EQ(XercesValidByDoctype(withDoctype, file), d.valid) << "Xerces-C SAX2";
      if (d.valid) {
        EXPECT_GT(h.objects.size(), 3u);
      }
    }
  }

  XmlModule m;
  std::string dir;
};

const std::string kXerces = "/usr/share/doc/libxerces-c-dev/examples/data/";

// The sample with the first occurrence of from replaced by to; a fixture without from is an error.
std::string Edited(std::string sample, const std::string& from, const std::string& to) {
  const size_t at = sample.find(from);
  // Without this check a changed package sample would turn an edit into a no-op, and a row meant
  // to be invalid would carry the untouched valid sample, failing with a misleading message. The
  // exception names the text that was not found.
  if (at == std::string::npos) throw std::runtime_error("fixture lacks " + from);
  return sample.replace(at, from.size(), to);
}

// A package's schema whose imports of XML Signature, XML Encryption and the xml namespace name
// the W3C's URLs: they name the packages' copies beside it instead (xmldsig-core-schema.xsd,
// xenc-schema.xsd, xml.xsd).
std::string LocalImports(const std::string& path) {
  std::string text = ReadFile(path);
  // The x after each directory is part of the search but not of what is erased, so the file name
  // is left as a relative location that resolves beside the schema. It also protects the schema
  // language's own namespace, which begins with the same 2001 directory but goes on with a capital
  // X in XMLSchema; cutting that would ruin the schema.
  for (const std::string dir : {"http://www.w3.org/TR/2002/REC-xmldsig-core-20020212/",
                                 "http://www.w3.org/TR/2002/REC-xmlenc-core-20021210/", "http://www.w3.org/2001/"})
    for (size_t at = text.find(dir + "x"); at != std::string::npos; at = text.find(dir + "x", at))
      text.erase(at, dir.size());
  return text;
}

TEST_F(Verdicts, PersonnelSchema) {
  Copy(kXerces + "personal.xsd", "personal.xsd");
  const std::string sample = ReadFile(kXerces + "personal-schema.xml");
  // Each call starts again from the whole sample, so edits do not add up and each edited row
  // departs from the valid sample in a single place.
  auto edit = [&sample](const std::string& from, const std::string& to) { return Edited(sample, from, to); };
  Judge("personal.xsd", "personnel", "",
        {
            {"the package's sample", sample, true},
            {"one person", "<personnel><person id='a'><name><family>F</family><given>G</given></name>"
                           "<email>a@b</email><link/></person></personnel>", true},
            {"no id", edit("<person id=\"three.worker\">", "<person>"), false},
            {"email before name", "<personnel><person id='a'><email>a@b</email><name><family>F</family>"
                                  "<given>G</given></name></person></personnel>", false},
            {"unknown element", edit("<email>three@foo.com</email>", "<email>three@foo.com</email><phone/>"), false},
            {"reference to no id", edit("<link manager=\"Big.Boss\"/>", "<link manager=\"Nobody\"/>"), false},
            {"duplicate id", edit("<person id=\"three.worker\">", "<person id=\"one.worker\">"), false},
            // Breaks only the root's unique constraint on given and family name.
            {"two people of one name", edit("<given>Two</given>", "<given>One</given>"), false},
        });
}

TEST_F(Verdicts, ASchemaReadForAHintBringsItsIdentityConstraints) {
  // The card's schema declares no identity constraint and lets elements of urn:b in; the schema
  // of urn:b, which an inner element's hint names, declares one and is read only when the parse
  // reaches that element. The type tree comes from a schema that has both.
  const std::string list =
      "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:b' xmlns:b='urn:b'"
      " elementFormDefault='qualified'><xs:element name='list'><xs:complexType><xs:sequence>"
      "<xs:element name='i' type='xs:string' maxOccurs='unbounded'/></xs:sequence></xs:complexType>"
      "<xs:unique name='distinct'><xs:selector xpath='b:i'/><xs:field xpath='.'/></xs:unique>"
      "</xs:element></xs:schema>";
  // Builds both schemas from one template, so r and n are declared alike in the two. head comes
  // before the element declaration, where the schema language requires imports to stand, and tail
  // ends the sequence after the n elements.
  auto card = [](const std::string& head, const std::string& tail) {
    return "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' xmlns:b='urn:b'>" + head +
           "<xs:element name='r'><xs:complexType><xs:sequence>"
           "<xs:element name='n' type='xs:int' maxOccurs='unbounded'/>" +
           tail + "</xs:sequence></xs:complexType></xs:element></xs:schema>";
  };
  Copy("", "list.xsd", list);
  // The lax wildcard is what gives the rows their force. If the hinted schema were not read, there
  // would be no declaration for list, its content would go unchecked and the repeated items would
  // be accepted.
  Copy("", "card.xsd", card("", "<xs:any namespace='urn:b' processContents='lax' minOccurs='0'/>"));
  Copy("", "tree.xsd", card("<xs:import namespace='urn:b' schemaLocation='list.xsd'/>",
                            "<xs:element ref='b:list' minOccurs='0'/>"));
  // The namespace declaration and the hint sit on list, so r and n stay in no namespace and come
  // before the hint in document order. The file name in the hint is relative to the document's
  // location.
  auto doc = [](const char* items) {
    return std::string("<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><n>1</n><n>2</n>"
                       "<list xmlns='urn:b' xsi:schemaLocation='urn:b list.xsd'>") +
           items + "</list></r>";
  };
  // The last row puts two other values between the equal ones, so comparing each item with its
  // neighbour would not be enough to refuse it.
  Judge("card.xsd", "r", "",
        {
            {"distinct items", doc("<i>x</i><i>y</i>"), true},
            {"an item twice", doc("<i>x</i><i>x</i>"), false},
            {"an item twice after others", doc("<i>a</i><i>b</i><i>c</i><i>a</i>"), false},
        },
        false, "tree.xsd");
}

TEST_F(Verdicts, Saml2Assertions) {
  // Only the assertion schema needs its imports rewritten here; the other two are copied unchanged
  // under the file names those imports now give. The three have to lie in the same directory.
  Copy("", "saml-schema-assertion-2.0.xsd", LocalImports("/usr/share/xml/opensaml/saml-schema-assertion-2.0.xsd"));
  Copy("/usr/share/xml/xmltooling/xmldsig-core-schema.xsd", "xmldsig-core-schema.xsd");
  Copy("/usr/share/xml/xmltooling/xenc-schema.xsd", "xenc-schema.xsd");
  const std::string ns = "urn:oasis:names:tc:SAML:2.0:assertion";
  // A complete, valid start tag shared by the rows about child elements. The rows about attributes
  // write their own tag with one bad value and a correct issuer: "yesterday" is no xs:dateTime,
  // and "1a" starts with a digit, which an NCName may not.
  const std::string head = "<saml:Assertion xmlns:saml='" + ns + "' Version='2.0' ID='_a1' IssueInstant='2026-12-19T04:00:00Z'>";
  const std::string issuer = "<saml:Issuer>https://idp.example.org</saml:Issuer>";
  const std::string subject =
      "<saml:Subject><saml:NameID Format='urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress'>a@example.org"
      "</saml:NameID></saml:Subject>";
  const std::string attrs =
      "<saml:AttributeStatement><saml:Attribute Name='mail'><saml:AttributeValue>a@example.org"
      "</saml:AttributeValue></saml:Attribute></saml:AttributeStatement>";
  Judge("saml-schema-assertion-2.0.xsd", "{" + ns + "}Assertion", ns,
        {
            {"issuer and subject", head + issuer + subject + "</saml:Assertion>", true},
            {"with conditions and attributes",
             head + issuer + subject +
                 "<saml:Conditions NotBefore='2026-12-19T04:00:00Z' NotOnOrAfter='2026-12-19T05:00:00Z'>"
                 "<saml:AudienceRestriction><saml:Audience>https://sp.example.org</saml:Audience>"
                 "</saml:AudienceRestriction></saml:Conditions>" + attrs + "</saml:Assertion>",
             true},
            {"no issuer", head + subject + "</saml:Assertion>", false},
            {"bad instant", "<saml:Assertion xmlns:saml='" + ns + "' Version='2.0' ID='_a1' IssueInstant='yesterday'>" +
                                issuer + "</saml:Assertion>", false},
            {"ID not an NCName", "<saml:Assertion xmlns:saml='" + ns + "' Version='2.0' ID='1a' "
                                 "IssueInstant='2026-12-19T04:00:00Z'>" + issuer + "</saml:Assertion>", false},
            {"subject before issuer", head + subject + issuer + "</saml:Assertion>", false},
        });
}

// Content that a lax wildcard or anyType lets in, of namespaces for which no grammar is loaded
// (and one that has one): the SOAP 1.1 envelope's Header and Body, SAML 2.0 metadata Extensions,
// an assertion's SubjectConfirmationData and an AttributeValue that holds elements.
TEST_F(Verdicts, WildcardAndAnyTypeContent) {
  Copy("/usr/share/xml/xmltooling/soap-envelope.xsd", "soap-envelope.xsd");
  const std::string soap = "http://schemas.xmlsoap.org/soap/envelope/";
  const std::string env = "<s:Envelope xmlns:s='" + soap + "'>";
  // The listings read as name@offset+length in bytes of the document. The envelope's start tag
  // takes 64 bytes, so in the first row <s:Header/> begins at 64 and its object lies at 73, where
  // the "/>" stands, with length 0. Envelope runs from 0 to the start of its end tag at 84. In the
  // second row Header's content begins at 64 + 10 = 74 and is 55 long, and its wildcard object
  // covers the same span. Changing a byte of these documents moves the numbers.
  Judge("soap-envelope.xsd", "{" + soap + "}Envelope", soap,
        {
            {"an empty header and body", env + "<s:Header/><s:Body/></s:Envelope>", true,
             "Envelope@0+84 sequence@73+11 Header@73+0 Body@82+0"},
            {"a header block and a body entry of their own namespaces",
             env + "<s:Header><h:Trace xmlns:h='urn:trace'><h:hop>a</h:hop></h:Trace></s:Header>"
                   "<s:Body><m:GetPrice xmlns:m='urn:shop'><m:item>pear</m:item><m:item>fig</m:item></m:GetPrice>"
                   "</s:Body></s:Envelope>",
             true,
             // Foreign content is one wildcard object, from its first element to the parent's end.
             "Envelope@0+242 sequence@74+168 Header@74+55 sequence_2@74+55 any@74+55 Body@148+85 sequence_3@148+85 "
             "any_2@148+85"},
            {"two body entries, one without a namespace",
             env + "<s:Body><order><line>1</line></order><m:Note xmlns:m='urn:shop'/></s:Body></s:Envelope>", true},
            {"a fault in the body (the envelope's own grammar)",
             env + "<s:Body><s:Fault><faultcode>s:Server</faultcode><faultstring>down</faultstring>"
                   "<detail><e:Why xmlns:e='urn:err'>disk</e:Why></detail></s:Fault></s:Body></s:Envelope>",
             true},
            {"no body", env + "<s:Header/></s:Envelope>", false},
            {"a header block of the envelope's namespace", env + "<s:Header><s:Body/></s:Header><s:Body/></s:Envelope>",
             false},
            {"a fault without its string",
             env + "<s:Body><s:Fault><faultcode>s:Server</faultcode></s:Fault></s:Body></s:Envelope>", false},
        });

  Copy("", "saml-schema-assertion-2.0.xsd", LocalImports("/usr/share/xml/opensaml/saml-schema-assertion-2.0.xsd"));
  Copy("/usr/share/xml/xmltooling/xmldsig-core-schema.xsd", "xmldsig-core-schema.xsd");
  Copy("/usr/share/xml/xmltooling/xenc-schema.xsd", "xenc-schema.xsd");
  const std::string saml = "urn:oasis:names:tc:SAML:2.0:assertion";
  const std::string head = "<saml:Assertion xmlns:saml='" + saml +
                           "' Version='2.0' ID='_a1' IssueInstant='2026-12-19T04:00:00Z'>"
                           "<saml:Issuer>https://idp.example.org</saml:Issuer>";
  // Puts data in the one place under test and keeps the rest of the assertion valid, so a refusal
  // can come only from what the row passes in.
  auto confirmed = [&](const std::string& data) {
    return head + "<saml:Subject><saml:NameID>a@example.org</saml:NameID><saml:SubjectConfirmation "
                  "Method='urn:oasis:names:tc:SAML:2.0:cm:bearer'>" + data +
           "</saml:SubjectConfirmation></saml:Subject></saml:Assertion>";
  };
  // The prefixes are declared only when a type is given. xs has to be bound too, because the value
  // of xsi:type is a qualified name, and an unbound prefix would make the row invalid for the
  // wrong reason.
  auto valued = [&](const std::string& value, const std::string& type = std::string()) {
    return head + "<saml:AttributeStatement><saml:Attribute Name='role'><saml:AttributeValue" +
           (type.empty() ? std::string()
                         : " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                           "xmlns:xs='http://www.w3.org/2001/XMLSchema' xsi:type='" + type + "'") +
           ">" + value + "</saml:AttributeValue></saml:Attribute></saml:AttributeStatement></saml:Assertion>";
  };
  // Lax does not mean unchecked. Foreign elements pass for want of a declaration, but an element
  // the loaded grammar declares is validated where it stands, so a correct NameID is accepted and
  // one with a child element is refused. Likewise xsi:type narrows anyType: "12" is an xs:integer
  // and "twelve" is not.
  Judge("saml-schema-assertion-2.0.xsd", "{" + saml + "}Assertion", saml,
        {
            {"confirmation data with an extension element",
             confirmed("<saml:SubjectConfirmationData Recipient='https://sp.example.org'>"
                       "<x:Device xmlns:x='urn:device'><x:id>7</x:id></x:Device></saml:SubjectConfirmationData>"),
             true},
            {"an attribute value holding elements",
             valued("<r:Role xmlns:r='urn:roles'><r:name>admin</r:name><r:scope>all</r:scope></r:Role>"), true},
            {"an attribute value typed by xsi:type", valued("12", "xs:integer"), true},
            {"an attribute value not of its xsi:type", valued("twelve", "xs:integer"), false},
            {"an attribute value holding an element of the assertion's grammar",
             valued("<saml:NameID>b@example.org</saml:NameID>"), true},
            {"an attribute value holding a known element made wrong",
             valued("<saml:NameID><saml:Issuer>x</saml:Issuer></saml:NameID>"), false},
            {"confirmation data with a bad instant",
             confirmed("<saml:SubjectConfirmationData NotOnOrAfter='soon'><x:Device xmlns:x='urn:device'/>"
                       "</saml:SubjectConfirmationData>"),
             false},
        });

  Copy("", "saml-schema-metadata-2.0.xsd", LocalImports("/usr/share/xml/opensaml/saml-schema-metadata-2.0.xsd"));
  // The schemas copied for the assertion part are still in the directory and serve the metadata
  // schema's imports as well, so this block depends on the copies made above.
  Copy("/usr/share/xml/xmltooling/xml.xsd", "xml.xsd");
  const std::string md = "urn:oasis:names:tc:SAML:2.0:metadata";
  auto entity = [&](const std::string& extensions) {
    return "<md:EntityDescriptor xmlns:md='" + md + "' entityID='https://sp.example.org'>" + extensions +
           "<md:SPSSODescriptor protocolSupportEnumeration='urn:oasis:names:tc:SAML:2.0:protocol'>"
           "<md:AssertionConsumerService Binding='urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST' "
           "Location='https://sp.example.org/acs' index='0'/></md:SPSSODescriptor></md:EntityDescriptor>";
  };
  // The rows with no extensions and with empty ones belong together: the element may be left out,
  // but once present it has to hold something.
  Judge("saml-schema-metadata-2.0.xsd", "{" + md + "}EntityDescriptor", md,
        {
            {"extensions of another namespace",
             entity("<md:Extensions><u:UIInfo xmlns:u='urn:ui'><u:name>Shop</u:name></u:UIInfo></md:Extensions>"), true},
            {"no extensions", entity(""), true},
            {"an extension of the metadata namespace itself",
             entity("<md:Extensions><md:Organization/></md:Extensions>"), false},
            {"empty extensions", entity("<md:Extensions/>"), false},
        });
}

// Our own schema with a wildcard of each kind: content of a namespace that has no grammar is
// let in by lax and skip wildcards, refused by a strict one.
TEST_F(Verdicts, WildcardsOfEachKindOnContentWithoutAGrammar) {
  // Each wildcard sits in an optional element of its own, so a row exercises one kind at a time.
  // ##other admits namespaces other than urn:k, which is why the last row is refused even though
  // the wildcard is lax and the grammar is loaded.
  Copy("", "kinds.xsd",
       "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:k' xmlns:k='urn:k' "
       "elementFormDefault='qualified'><xs:element name='r'><xs:complexType><xs:sequence>"
       "<xs:element name='lax' minOccurs='0'><xs:complexType><xs:sequence>"
       "<xs:any namespace='##other' processContents='lax'/></xs:sequence></xs:complexType></xs:element>"
       "<xs:element name='skip' minOccurs='0'><xs:complexType><xs:sequence>"
       "<xs:any namespace='##other' processContents='skip'/></xs:sequence></xs:complexType></xs:element>"
       "<xs:element name='strict' minOccurs='0'><xs:complexType><xs:sequence>"
       "<xs:any namespace='##other' processContents='strict'/></xs:sequence></xs:complexType></xs:element>"
       "<xs:element name='n' type='xs:int' minOccurs='0'/>"
       "</xs:sequence></xs:complexType></xs:element></xs:schema>");
  auto doc = [](const std::string& body) { return "<k:r xmlns:k='urn:k'>" + body + "</k:r>"; };
  const std::string foreign = "<f:x xmlns:f='urn:f'><f:y>1</f:y></f:x>";
  // The n after the foreign content shows that normal validation resumes there: with 1 the row
  // passes, with "one", which is no xs:int, it fails. The strict row differs from the lax one only
  // in the wildcard, so its refusal comes from the missing declaration of f:x.
  Judge("kinds.xsd", "{urn:k}r", "urn:k",
        {
            {"lax", doc("<k:lax>" + foreign + "</k:lax><k:n>1</k:n>"), true},
            {"skip", doc("<k:skip>" + foreign + "</k:skip><k:n>1</k:n>"), true},
            {"strict", doc("<k:strict>" + foreign + "</k:strict><k:n>1</k:n>"), false},
            {"lax, then a bad value of the card's grammar", doc("<k:lax>" + foreign + "</k:lax><k:n>one</k:n>"), false},
            {"lax with the card's own namespace", doc("<k:lax><k:n>1</k:n></k:lax>"), false},
        });
}

// Xerces-C's personnel DTD, named by the card, for documents that carry no DOCTYPE.
TEST_F(Verdicts, PersonnelDtdOfTheCard) {
  Copy(kXerces + "personal.dtd", "personal.dtd");
  Copy(kXerces + "personal.xsd", "personal.xsd");
  std::string sample = ReadFile(kXerces + "personal.xml");
  const std::string doctype = "<!DOCTYPE personnel SYSTEM \"personal.dtd\">";
  // Has to come before the erase, which would throw on a position of npos. The removal is needed
  // because JudgeByDtd refuses documents that carry a DOCTYPE.
  ASSERT_NE(sample.find(doctype), std::string::npos);
  sample.erase(sample.find(doctype), doctype.size());
  auto edit = [&sample](const std::string& from, const std::string& to) { return Edited(sample, from, to); };
  JudgeByDtd("personal.dtd", "personal.xsd", "personnel",
             {
                 {"the package's sample without its DOCTYPE", sample, true},
                 {"one person", "<personnel><person id='a'><name><family>F</family><given>G</given></name>"
                                "<email>a@b</email><link/></person></personnel>", true},
                 {"no id", edit("<person id=\"three.worker\">", "<person>"), false},
                 {"email before name", "<personnel><person id='a'><email>a@b</email><name>N</name></person>"
                                       "</personnel>", false},
                 {"undeclared element", edit("<email>three@foo.com</email>", "<email>three@foo.com</email><phone/>"), false},
                 {"undeclared attribute", edit("<person id=\"three.worker\">", "<person id=\"three.worker\" age=\"3\">"), false},
                 {"reference to no id", edit("<link manager=\"Big.Boss\"/>", "<link manager=\"Nobody\"/>"), false},
                 {"content in an empty element", "<personnel><person id='a'><name>N</name><link>x</link></person>"
                                                 "</personnel>", false},
             });
}

}  // namespace
