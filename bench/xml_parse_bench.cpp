// The XML row of bench/run, one measurement per process so that each one's peak memory is its own:
//   xml_parse_bench gen DIR MB        writes DIR/orders.xsd and DIR/orders.xml (about MB MiB)
//   xml_parse_bench module XSD XML    validating parse through the XML parser module (loaded by
//                                     name): offsets and object mapping onto the schema's type tree
//   xml_parse_bench xerces XSD XML    a plain Xerces-C SAX2 validating parse of the same bytes
// The two parse modes print "key value" lines: seconds (clock and CPU), the verdict, and the peak
// resident memory the parse added (kB) against the card's size. The document is read into memory
// before the clock starts; both clocks cover making the parser, the parse and the parser's
// teardown. The module's engine side counts objects and keeps no records, so what grows is the
// module's (and Xerces-C's) own memory. Figures only: nothing here fails on time.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

int Generate(const std::string& dir, size_t mb) {
  std::ofstream(dir + "/orders.xsd") << kSchema;
  std::ofstream out(dir + "/orders.xml", std::ios::binary);
  const size_t bytes = mb << 20;
  size_t written = 0;
  std::string d = "<?xml version='1.0' encoding='UTF-8'?>\n<orders>\n";
  for (long i = 0; written + d.size() < bytes; ++i) {
    d += "<order id='o" + std::to_string(i) + "'><customer>Customer number " + std::to_string(i) +
         " &amp; partner</customer>";
    for (int l = 0; l < 4; ++l)
      d += "<line no='" + std::to_string(l) + "'><item>widget " + std::to_string(l) + "</item><qty>" +
           std::to_string(i % 97) + "</qty></line>";
    d += "</order>\n";
    if (d.size() > (1 << 16)) {
      out << d;
      written += d.size();
      d.clear();
    }
  }
  d += "</orders>\n";
  out << d;
  written += d.size();
  printf("document_bytes %zu\n", written);
  return out ? 0 : 1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// VmRSS or VmHWM of this process, kB.
long StatusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
  return -1;
}

// Starts a new peak: the high-water mark falls back to what is resident now.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User and system CPU seconds of this process so far: steadier than the clock on a busy machine.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PrintMemory(long before, size_t card) {
  const long peak = StatusKib("VmHWM");
  printf("card_bytes %zu\npeak_growth_kib %ld\nmemory_ratio %.3f\n", card, peak - before,
         static_cast<double>(peak - before) * 1024.0 / static_cast<double>(card));
}

int Module(const std::string& xsd, const std::string& file) {
  const std::string doc = ReadFile(file);
  XMLPlatformUtils::Initialize();
  lvx::engine::TypeTree tree;
  std::string err;
  if (!lvx::engine::BuildSchemaTree(xsd, "orders", tree, err)) {
    fprintf(stderr, "xml_parse_bench: %s\n", err.c_str());
    return 2;
  }
  lvx::testing::XmlModule m;
  m.InitiateLibrary(nullptr);
  lvx::testing::CardHarness h(tree);
  h.keep = false;
  tagExitParamStruct* exit = h.Card(doc);
  snprintf(h.CardInfo().szSchemaLocation, sizeof h.CardInfo().szSchemaLocation, "%s", xsd.c_str());
  ResetPeak();
  const long before = StatusKib("VmRSS");
  const double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  m.ValidateXMLInput(exit);
  const double s = Seconds(t0);
  printf("rc %d\nobjects %u\nseconds %.6f\ncpu_seconds %.6f\n", exit->lRC, h.objectCount, s, CpuSeconds() - c0);
  PrintMemory(before, doc.size());
  m.TerminateLibrary(nullptr);
  return exit->lRC == 0 ? 0 : 1;
}

class Quiet : public DefaultHandler {
 public:
  void error(const SAXParseException&) override { ++errors; }
  void fatalError(const SAXParseException&) override { ++errors; }
  int errors = 0;
};

int Xerces(const std::string& xsd, const std::string& file) {
  const std::string doc = ReadFile(file);
  XMLPlatformUtils::Initialize();
  XMLCh* loc = XMLString::transcode(xsd.c_str());
  Quiet quiet;
  MemBufInputSource source(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), "orders.xml");
  // Timed like the module's call, which makes its parser, parses and tears it down again: the
  // reader's set-up and teardown (its grammar and ID table) are inside the clock.
  ResetPeak();
  const long before = StatusKib("VmRSS");
  const double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader->setFeature(XMLUni::fgXercesSchema, true);
    reader->setFeature(XMLUni::fgXercesDynamic, false);
    reader->setProperty(XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation, loc);
    reader->setErrorHandler(&quiet);
    reader->setContentHandler(&quiet);
    reader->parse(source);
  }
  const double s = Seconds(t0);
  const int errors = quiet.errors;
  printf("errors %d\nseconds %.6f\ncpu_seconds %.6f\n", errors, s, CpuSeconds() - c0);
  PrintMemory(before, doc.size());
  XMLString::release(&loc);
  XMLPlatformUtils::Terminate();
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return Generate(argv[2], static_cast<size_t>(atol(argv[3])));
  if (mode == "module" && argc == 4) return Module(argv[2], argv[3]);
  if (mode == "xerces" && argc == 4) return Xerces(argv[2], argv[3]);
  fprintf(stderr, "usage: xml_parse_bench gen DIR MB | module XSD XML | xerces XSD XML\n");
  return 2;
}
