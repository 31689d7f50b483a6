// The XML row of bench/run: MB/s of a validating parse of one large document through the XML
// parser module (offsets and object mapping onto the schema's type tree, the module loaded by
// name), through a plain Xerces-C SAX2 validating parse and through xmllint --noout --schema, the
// same bytes each; and the module's peak memory growth against the card's size. Figures only.
//   xml_parse_bench [MB]      prints "key value" lines
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "platform/engine/type_tree.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlparse/card_harness.h"

using namespace xercesc;

namespace {

const char kSchema[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='orders'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='order' maxOccurs='unbounded'><xs:complexType><xs:sequence>\n"
    "   <xs:element name='customer' type='xs:string'/>\n"
    "   <xs:element name='line' maxOccurs='unbounded'><xs:complexType><xs:sequence>\n"
    "    <xs:element name='item' type='xs:string'/><xs:element name='qty' type='xs:int'/>\n"
    "   </xs:sequence><xs:attribute name='no' type='xs:int'/></xs:complexType></xs:element>\n"
    "  </xs:sequence><xs:attribute name='id' type='xs:ID' use='required'/></xs:complexType></xs:element>\n"
    " </xs:sequence></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

std::string Document(size_t bytes) {
  std::string d = "<?xml version='1.0' encoding='UTF-8'?>\n<orders>\n";
  for (long i = 0; d.size() < bytes; ++i) {
    d += "<order id='o" + std::to_string(i) + "'><customer>Customer number " + std::to_string(i) +
         " &amp; partner</customer>";
    for (int l = 0; l < 4; ++l)
      d += "<line no='" + std::to_string(l) + "'><item>widget " + std::to_string(l) + "</item><qty>" +
           std::to_string(i % 97) + "</qty></line>";
    d += "</order>\n";
  }
  return d + "</orders>\n";
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long MaxRssKib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class Quiet : public DefaultHandler {
 public:
  void error(const SAXParseException&) override { ++errors; }
  void fatalError(const SAXParseException&) override { ++errors; }
  int errors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 50;
  char dirTemplate[] = "/tmp/lvx_xmlbench_XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string xsd = dir + "/orders.xsd", file = dir + "/orders.xml";
  std::ofstream(xsd) << kSchema;
  const std::string doc = Document(mb << 20);
  std::ofstream(file, std::ios::binary) << doc;
  const double size = static_cast<double>(doc.size()) / (1 << 20);
  printf("document_mb %.1f\n", size);
  fflush(stdout);

  // The module, in a child of its own so that its peak memory is its own.
  pid_t child = fork();
  if (child == 0) {
    XMLPlatformUtils::Initialize();
    lvx::engine::TypeTree tree;
    std::string err;
    if (!lvx::engine::BuildSchemaTree(xsd, "orders", tree, err)) _exit(2);
    lvx::testing::XmlModule m;
    m.InitiateLibrary(nullptr);
    lvx::testing::CardHarness h(tree);
    tagExitParamStruct* exit = h.Card(doc);
    snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", xsd.c_str());
    const long before = MaxRssKib();
    auto t0 = std::chrono::steady_clock::now();
    m.ValidateXMLInput(exit);
    const double s = Seconds(t0);
    const long after = MaxRssKib();
    printf("module_rc %d\nmodule_objects %zu\nmodule_mbs %.1f\nmodule_memory_ratio %.2f\n", exit->lRC, h.objects.size(),
           size / s, static_cast<double>(after - before) * 1024.0 / static_cast<double>(doc.size()));
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);

  XMLPlatformUtils::Initialize();
  {
    std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader->setFeature(XMLUni::fgXercesSchema, true);
    reader->setFeature(XMLUni::fgXercesDynamic, false);
    XMLCh* loc = XMLString::transcode(xsd.c_str());
    reader->setProperty(XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation, loc);
    Quiet quiet;
    reader->setErrorHandler(&quiet);
    reader->setContentHandler(&quiet);
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), "orders.xml");
    auto t0 = std::chrono::steady_clock::now();
    reader->parse(source);
    printf("xerces_errors %d\nxerces_mbs %.1f\n", quiet.errors, size / Seconds(t0));
    XMLString::release(&loc);
  }
  XMLPlatformUtils::Terminate();
  auto t0 = std::chrono::steady_clock::now();
  const int lint = std::system(("xmllint --noout --nonet --schema " + xsd + " " + file + " 2>/dev/null").c_str());
  printf("xmllint_rc %d\nxmllint_mbs %.1f\n", lint, size / Seconds(t0));
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
