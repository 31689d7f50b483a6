// Fuzz target: the bytes of an XML input card validated by the XML parser module (loaded by name,
// as the launcher loads it) against a small schema and its type tree. The first byte chooses the
// card's settings: bit 0 validates against the schema (with bit 4, against a DTD of the same
// structure instead), bit 1 asks for a run log, bits 2-3 the engine's chunk size, bits 5-6 the
// type tree: 0 the small one, 1 and 2 that of a recursive schema (of sections and parts, which
// the card then validates against) without and with its recursive flags, 3 a hand-made tree with
// cycles (an element among its own members, two groups holding each other). Every outcome is a
// return code in the exit block; nothing may crash, leak or read beyond the card.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "platform/engine/type_tree.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlparse/card_harness.h"

// Xerces-C 3.2 leaks the declaration of a DOCTYPE's external subset read through an entity
// resolver; the fuzzer keeps the fast unwinder, whose stacks end in the library, so leaks whose
// stack ends there are passed over (the tests name the exact frame with the full unwinder).
extern "C" const char* __lsan_default_suppressions() { return "leak:libxerces-c-3.2.so\n"; }

namespace {

const char kTree[] =
    "type element r xml=r members=ra,s\n"
    "type attribute ra xml=a\n"
    "type sequence s members=e,m,any\n"
    "type element e xml=e members=ek,eid,eref\n"
    "type attribute ek xml=k\n"
    "type attribute eid xml=id\n"
    "type attribute eref xml=ref\n"
    "type element m xml=m members=c flags=mixed\n"
    "type element c xml=c flags=tolerant\n"
    "type wildcard any xml=anyElem ns=http://www.w3.org/2001/XMLSchema\n";

const char kSchema[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='r'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='e' minOccurs='0' maxOccurs='unbounded'><xs:complexType>\n"
    "   <xs:attribute name='k' type='xs:int'/><xs:attribute name='id' type='xs:ID'/>\n"
    "   <xs:attribute name='ref' type='xs:IDREF'/></xs:complexType></xs:element>\n"
    "  <xs:element name='m' minOccurs='0' maxOccurs='unbounded'><xs:complexType mixed='true'><xs:sequence>\n"
    "   <xs:element name='c' type='xs:date' nillable='true' minOccurs='0'/></xs:sequence></xs:complexType></xs:element>\n"
    "  <xs:any processContents='lax' minOccurs='0' maxOccurs='unbounded'/>\n"
    " </xs:sequence><xs:attribute name='a' type='xs:string'/></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

// Sections hold sections (through a reference to their own declaration), parts hold parts
// (through their named type), and foreign content.
const char kSections[] =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='doc'><xs:complexType><xs:choice minOccurs='0' maxOccurs='unbounded'>\n"
    "  <xs:element ref='section'/><xs:element name='part' type='Part'/></xs:choice></xs:complexType></xs:element>\n"
    " <xs:element name='section'><xs:complexType mixed='true'><xs:sequence>\n"
    "  <xs:element ref='section' minOccurs='0' maxOccurs='unbounded'/>\n"
    "  <xs:element name='title' type='xs:string' minOccurs='0'/>\n"
    "  <xs:any namespace='##other' processContents='lax' minOccurs='0' maxOccurs='unbounded'/>\n"
    " </xs:sequence><xs:attribute name='n' type='xs:int'/></xs:complexType></xs:element>\n"
    " <xs:complexType name='Part'><xs:sequence>\n"
    "  <xs:element name='part' type='Part' minOccurs='0' maxOccurs='unbounded'/>\n"
    "  <xs:element ref='section' minOccurs='0'/></xs:sequence></xs:complexType>\n"
    "</xs:schema>\n";

const char kCycles[] =
    "type element r xml=r members=ra,s\n"
    "type attribute ra xml=a\n"
    "type sequence s members=e,g\n"
    "type element e xml=e members=ek,x\n"
    "type attribute ek xml=k\n"
    "type element x xml=x members=x\n"
    "type sequence g members=h\n"
    "type sequence h members=g,e\n";

const char kDtd[] =
    "<!ELEMENT r (e|m|x)*>\n<!ATTLIST r a CDATA #IMPLIED>\n"
    "<!ELEMENT e EMPTY>\n<!ATTLIST e k CDATA '0' id ID #IMPLIED ref IDREF #IMPLIED>\n"
    "<!ELEMENT m (#PCDATA|c)*>\n<!ELEMENT c (#PCDATA)>\n<!ELEMENT x ANY>\n"
    "<!ENTITY t 'text'>\n<!ENTITY % beside SYSTEM 'card.ent'>\n%beside;\n";

lvx::testing::XmlModule* Module() {
  static lvx::testing::XmlModule* m = [] {
    auto* module = new lvx::testing::XmlModule();
    if (module->InitiateLibrary(nullptr) != 0) abort();
    return module;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string schema = [] {
    const std::string path = lvxfuzz::Home() + "/card.xsd";
    std::ofstream(path) << kSchema;
    return path;
  }();
  static const std::string dtd = [] {
    const std::string path = lvxfuzz::Home() + "/card.dtd";
    std::ofstream(path) << kDtd;
    std::ofstream(lvxfuzz::Home() + "/card.ent") << "<!ENTITY u '<c>1</c>'>\n";
    return path;
  }();
  static const std::string sections = [] {
    const std::string path = lvxfuzz::Home() + "/sections.xsd";
    std::ofstream(path) << kSections;
    return path;
  }();
  static lvx::testing::CardHarness* harnesses[4] = {};
  if (!harnesses[0]) {
    lvx::engine::TypeTree flagged, unflagged;
    std::string error;
    if (!lvx::engine::BuildSchemaTree(sections, "doc", flagged, error)) abort();
    unflagged = flagged;
    for (auto& t : unflagged.types) t.flags &= static_cast<uint16_t>(~0x0020);
    harnesses[0] = new lvx::testing::CardHarness(kTree);
    harnesses[1] = new lvx::testing::CardHarness(unflagged);
    harnesses[2] = new lvx::testing::CardHarness(flagged);
    harnesses[3] = new lvx::testing::CardHarness(kCycles);
    for (lvx::testing::CardHarness* h : harnesses) {
      // The run log lands in the home: <home>/fuzz_log.xml.
      snprintf(h->instance()->logBaseName, sizeof h->instance()->logBaseName, "%s/fuzz.qmc", lvxfuzz::Home().c_str());
    }
  }
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const int tree = (mode >> 5) & 3;
  lvx::testing::CardHarness* harness = harnesses[tree];
  const std::string card(reinterpret_cast<const char*>(data + 1), size - 1);
  lvx::testing::XmlModule* m = Module();
  tagExitParamStruct* exit = harness->Card(card);
  if (mode & 1) snprintf(harness->CardInfo().szSchemaLocation, sizeof harness->CardInfo().szSchemaLocation, "%s",
                         (mode & 16 ? dtd : tree == 1 || tree == 2 ? sections : schema).c_str());
  else
    harness->CardInfo().szSchemaLocation[0] = '\0';
  if (mode & 2)
    harness->instance()->mapData->logFlags |= LVX_MAP_LOG_PARSE;
  else
    harness->instance()->mapData->logFlags &= static_cast<uint8_t>(~LVX_MAP_LOG_PARSE);
  static const uint32_t chunks[4] = {0, 1, 7, 4096};
  harness->chunk = chunks[(mode >> 2) & 3];
  m->ValidateXMLInput(exit);
  if (exit->lRC > 2 || exit->lRC < -13) abort();  // only the module's codes
  free(exit->pOutData);
  exit->pOutData = nullptr;
  exit->dwOutLen = 0;
  m->HandleXMLFreeInstance(exit);
  return 0;
}
