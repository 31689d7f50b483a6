// A type tree from a schema, walked through Xerces-C's schema model (XSModel): the root element,
// its attributes and its content model, depth first in schema order. Element declarations, model
// groups and wildcards each become one type; reaching one a second time (a recursive schema)
// names the existing type, so the tree stays finite, and where that happens inside the type
// itself the element that nests in itself is flagged recursive.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPoolImpl.hpp>
#include <xercesc/framework/psvi/XSAttributeDeclaration.hpp>
#include <xercesc/framework/psvi/XSAttributeUse.hpp>
#include <xercesc/framework/psvi/XSComplexTypeDefinition.hpp>
#include <xercesc/framework/psvi/XSElementDeclaration.hpp>
#include <xercesc/framework/psvi/XSModel.hpp>
#include <xercesc/framework/psvi/XSModelGroup.hpp>
#include <xercesc/framework/psvi/XSParticle.hpp>
#include <xercesc/framework/psvi/XSWildcard.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUri.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

#include "platform/engine/type_tree.h"
#include "platform/unicode/utf8_append.h"

using namespace xercesc;

namespace lvx::engine {

namespace {

std::string Utf8(const XMLCh* s) { return lvxunicode::Utf8FromUtf16(s); }

class CollectErrors : public ErrorHandler {
 public:
  void warning(const SAXParseException&) override {}
  void error(const SAXParseException& e) override { Note(e); }
  void fatalError(const SAXParseException& e) override { Note(e); }
  void resetErrors() override { first.clear(); }
  std::string first;

 private:
  void Note(const SAXParseException& e) {
    if (first.empty())
      first = Utf8(e.getSystemId()) + ":" + std::to_string(e.getLineNumber()) + ": " + Utf8(e.getMessage());
  }
};

// Schema documents come from files; a URL (a remote import or include) is answered with an empty
// document, so nothing is fetched.
class LocalOnly : public XMLEntityResolver {
 public:
  InputSource* resolveEntity(XMLResourceIdentifier* id) override {
    const XMLCh* sys = id ? id->getSystemId() : nullptr;
    std::string s = Utf8(sys);
    if (s.find("://") != std::string::npos && s.compare(0, 7, "file://") != 0) {
      static const XMLByte kEmpty[] = "";
      return new MemBufInputSource(kEmpty, 0, sys ? sys : u"", false);
    }
    return nullptr;
  }
};

class Builder {
 public:
  Builder(XSModel* model, TypeTree& tree) : model_(model), tree_(tree) {
    // Heads of substitution groups: the elements some global element names as its affiliation.
    if (XSNamedMap<XSObject>* all = model_->getComponents(XSConstants::ELEMENT_DECLARATION))
      for (XMLSize_t i = 0; i < all->getLength(); ++i)
        if (auto* head = static_cast<XSElementDeclaration*>(all->item(i))->getSubstitutionGroupAffiliation())
          heads_.insert(head);
  }

  uint16_t Element(XSElementDeclaration* e) {
    if (auto it = seen_.find(e); it != seen_.end()) return Again(it->second);
    TypeDef t;
    t.kind = 259;
    t.xmlName = Utf8(e->getName());
    t.ns = Utf8(e->getNamespace());
    t.name = Unique(t.xmlName);
    XSTypeDefinition* td = e->getTypeDefinition();
    if (td && !td->getAnonymous()) t.schemaType = Utf8(td->getName());
    if (e->getNillable()) t.flags |= 0x0100;
    if (e->getAbstract()) t.flags |= 0x0010;
    if (!t.ns.empty()) t.flags |= 0x0080;
    if (heads_.count(e)) t.flags |= 0x0400;
    auto* ct = td && td->getTypeCategory() == XSTypeDefinition::COMPLEX_TYPE
                   ? static_cast<XSComplexTypeDefinition*>(td) : nullptr;
    if (ct && ct->getContentType() == XSComplexTypeDefinition::CONTENTTYPE_MIXED) t.flags |= 0x0008;
    uint16_t index = Add(std::move(t), e);
    if (!ct) return index;
    const Building building(open_, index);
    std::vector<TypeMember> members;
    if (XSAttributeUseList* uses = ct->getAttributeUses()) {
      for (XMLSize_t i = 0; i < uses->size(); ++i) members.push_back({Attribute(uses->elementAt(i)), false});
    }
    if (XSParticle* p = ct->getParticle()) {
      if (uint16_t m = Term(p)) members.push_back({m, false});
    }
    if (ct->getContentType() == XSComplexTypeDefinition::CONTENTTYPE_SIMPLE) {
      // Text beside attributes: a simple-content member after them holds the element's value.
      TypeDef text;
      text.kind = 263;
      text.name = Unique(tree_.types[index].xmlName + "#text");
      members.push_back({Add(std::move(text), nullptr), false});
      tree_.types[index].flags |= 0x0002;
    }
    tree_.types[index].members = std::move(members);
    return index;
  }

  // A document type above the root element, holding the XML declaration with its three
  // pseudo-attributes: what an XML card needs to read and write its declaration.
  uint16_t Document(uint16_t rootElement) {
    TypeDef version, encoding, standalone, prolog, doc;
    version.kind = 260;
    version.xmlName = "version";
    version.name = Unique("@version");
    encoding.kind = 294;
    encoding.xmlName = "encoding";
    encoding.name = Unique("@encoding");
    standalone.kind = 260;
    standalone.xmlName = "standalone";
    standalone.name = Unique("@standalone");
    prolog.kind = 270;
    prolog.xmlName = "prolog";
    prolog.name = Unique("prolog");
    prolog.members = {{Add(std::move(version), nullptr), false}, {Add(std::move(encoding), nullptr), false},
                      {Add(std::move(standalone), nullptr), false}};
    doc.kind = 257;
    doc.name = Unique("Document");
    doc.ns = tree_.types[rootElement].ns;  // the document's namespace: where its schema is found
    const uint16_t p = Add(std::move(prolog), nullptr);
    doc.members = {{p, false}, {rootElement, false}};
    return Add(std::move(doc), nullptr);
  }

 private:
  uint16_t Attribute(XSAttributeUse* use) {
    XSAttributeDeclaration* a = use->getAttrDeclaration();
    if (auto it = seen_.find(a); it != seen_.end()) return it->second;
    TypeDef t;
    t.kind = 260;
    t.xmlName = Utf8(a->getName());
    t.ns = Utf8(a->getNamespace());
    t.name = Unique("@" + t.xmlName);
    if (XSSimpleTypeDefinition* st = a->getTypeDefinition())
      if (!st->getAnonymous()) t.schemaType = Utf8(st->getName());
    if (!t.ns.empty()) t.flags |= 0x0080;
    return Add(std::move(t), a);
  }

  // The type of a particle's term; 0 for an empty particle.
  uint16_t Term(XSParticle* p) {
    switch (p->getTermType()) {
      case XSParticle::TERM_ELEMENT: return Element(p->getElementTerm());
      case XSParticle::TERM_MODELGROUP: return Group(p->getModelGroupTerm());
      case XSParticle::TERM_WILDCARD: return Wildcard(p->getWildcardTerm());
      default: return 0;
    }
  }

  uint16_t Group(XSModelGroup* g) {
    if (auto it = seen_.find(g); it != seen_.end()) return Again(it->second);
    TypeDef t;
    const auto c = g->getCompositor();
    t.kind = c == XSModelGroup::COMPOSITOR_CHOICE ? 291 : c == XSModelGroup::COMPOSITOR_ALL ? 290 : 292;
    t.name = Unique(c == XSModelGroup::COMPOSITOR_CHOICE ? "choice" : c == XSModelGroup::COMPOSITOR_ALL ? "all" : "sequence");
    uint16_t index = Add(std::move(t), g);
    const Building building(open_, index);
    std::vector<TypeMember> members;
    if (XSParticleList* ps = g->getParticles())
      for (XMLSize_t i = 0; i < ps->size(); ++i)
        if (uint16_t m = Term(ps->elementAt(i))) members.push_back({m, c == XSModelGroup::COMPOSITOR_CHOICE});
    tree_.types[index].members = std::move(members);
    return index;
  }

  uint16_t Wildcard(XSWildcard* w) {
    if (auto it = seen_.find(w); it != seen_.end()) return it->second;
    TypeDef t;
    t.kind = 295;
    t.name = Unique("any");
    // The name the parser looks for when no member matches an element.
    t.xmlName = "anyElem";
    t.ns = "http://www.w3.org/2001/XMLSchema";
    return Add(std::move(t), w);
  }

  // The element declarations and groups being built, outermost first.
  struct Building {
    Building(std::vector<uint16_t>& open, uint16_t index) : open_(open) { open_.push_back(index); }
    ~Building() { open_.pop_back(); }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    std::vector<uint16_t>& open_;
  };

  // A declaration or group met again. Still being built, it holds itself: the schema recurses
  // there, and the element that nests in itself is marked recursive: the element met again, or
  // for a group (a named type's content) the element below it whose content it is.
  uint16_t Again(uint16_t index) {
    auto at = std::find(open_.begin(), open_.end(), index);
    for (; at != open_.end(); ++at) {
      if (tree_.types[*at].kind == 259) {
        tree_.types[*at].flags |= 0x0020;
        break;
      }
    }
    return index;
  }

  uint16_t Add(TypeDef t, const void* key) {
    if (tree_.types.size() >= 0xFFFF) throw std::runtime_error("the schema makes more than 65535 types");
    uint16_t index = static_cast<uint16_t>(tree_.types.size());
    tree_.types.push_back(std::move(t));
    if (key) seen_[key] = index;
    return index;
  }

  // Type names are unique in a tree: a repeated name gets "_2", "_3", ...
  std::string Unique(const std::string& base) {
    int& n = names_[base];
    ++n;
    return n == 1 ? base : base + "_" + std::to_string(n);
  }

  XSModel* model_;
  TypeTree& tree_;
  std::set<const XSElementDeclaration*> heads_;
  std::map<const void*, uint16_t> seen_;
  std::map<std::string, int> names_;
  std::vector<uint16_t> open_;
};

std::mutex gXercesLock;
bool gXercesUp = false;

// Xerces-C is started once when the engine is loaded, before any thread of the process runs a
// map: its start and end are counted without a lock of their own, and the XML module starts and
// ends it too (under the launcher's parser binding). The engine's count is never given back.
__attribute__((constructor)) void StartXerces() {
  try {
    XMLPlatformUtils::Initialize();
    gXercesUp = true;
  } catch (...) {
    gXercesUp = false;  // a schema map then fails to load with the reason
  }
}

}  // namespace

bool BuildSchemaTree(const std::string& xsdPath, const std::string& root, TypeTree& tree, std::string& error,
                     bool document) {
  tree = TypeTree();
  std::lock_guard<std::mutex> lock(gXercesLock);
  try {
    if (!gXercesUp) {
      error = "schema " + xsdPath + ": the XML library did not start";
      return false;
    }
    XMLGrammarPoolImpl pool(XMLPlatformUtils::fgMemoryManager);
    CollectErrors errors;
    LocalOnly resolver;
    {
      XercesDOMParser parser(nullptr, XMLPlatformUtils::fgMemoryManager, &pool);
      parser.setDoNamespaces(true);
      parser.setDoSchema(true);
      parser.setValidationSchemaFullChecking(true);
      parser.setErrorHandler(&errors);
      parser.setXMLEntityResolver(&resolver);
      XMLCh* path = XMLString::transcode(xsdPath.c_str());
      Grammar* g = parser.loadGrammar(path, Grammar::SchemaGrammarType, true);
      XMLString::release(&path);
      if (!g || !errors.first.empty()) {
        error = "schema " + xsdPath + " does not load" + (errors.first.empty() ? "" : ": " + errors.first);
        return false;
      }
    }
    bool changed = false;
    XSModel* model = pool.getXSModel(changed);
    std::string ns, name = root;
    if (!root.empty() && root[0] == '{') {
      size_t close = root.find('}');
      if (close == std::string::npos) {
        error = "root " + root + ": expected {uri}name";
        return false;
      }
      ns = root.substr(1, close - 1);
      name = root.substr(close + 1);
    }
    std::u16string wname = Utf16(name), wns = Utf16(ns);
    XSElementDeclaration* e =
        model ? model->getElementDeclaration(wname.c_str(), ns.empty() ? nullptr : wns.c_str()) : nullptr;
    if (!e) {
      error = "schema " + xsdPath + " has no global element " + root;
      return false;
    }
    TypeDef mapType;
    mapType.name = "Map";
    tree.types.push_back(mapType);
    Builder b(model, tree);
    tree.root = b.Element(e);
    if (document) tree.root = b.Document(tree.root);
    return true;
  } catch (const std::exception& x) {
    error = "schema " + xsdPath + ": " + x.what();
  } catch (...) {
    error = "schema " + xsdPath + " does not load";
  }
  return false;
}

}  // namespace lvx::engine
