#include "xmlparse/cvl_card_entity_resolver.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include "xmlparse/cvl_sax_parser.h"
#include "xmlparse/cvl_xml_document_handler_impl.h"
#include "xmlparse/cvl_xml_verification_handler.h"
#include "platform/unicode/utf8_append.h"

using namespace xercesc;

namespace {

std::string Utf8(const XMLCh* s) { return lvxunicode::Utf8FromUtf16(s); }

std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "file:" URLs become paths; another scheme (http:, ftp:, ...) is not a local file.
bool StripFileScheme(std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return true;  // no scheme (or a drive letter)
  for (size_t i = 0; i < colon; ++i)
    if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '+' && s[i] != '-' && s[i] != '.') return true;
  if (s.compare(0, colon, "file") != 0) return false;
  s.erase(0, colon + 1);
  if (s.compare(0, 2, "//") == 0) {
    size_t slash = s.find('/', 2);
    s = slash == std::string::npos ? std::string() : s.substr(slash);
  }
  return true;
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

void CvlCardEntityResolver::allowBeside(const std::string& path) {
  fAllowed.clear();
  fCardFile.clear();
  std::string p = path;
  // A card that names no schema or DTD reads no file at all (not the working directory's).
  if (p.empty() || !StripFileScheme(p)) return;
  p = PercentDecoded(p);
  if (p.empty()) return;
  const std::string dir = Directory(p);
  // A bare file name is the card's file in the working directory.
  fAllowed = RealPath(dir.empty() ? std::string(1, '.') : dir);
  fCardFile = RealPath(p);
}

bool CvlCardEntityResolver::inAllowed(const std::string& real) const {
  return !fAllowed.empty() && !real.empty() && real.size() > fAllowed.size() &&
         real.compare(0, fAllowed.size(), fAllowed) == 0 && real[fAllowed.size()] == '/';
}

bool CvlCardEntityResolver::declaredByCardFile(const std::string& base) const {
  std::string b = base;
  if (b.empty() || !StripFileScheme(b)) return false;
  b = PercentDecoded(b);
  return !b.empty() && b[0] == '/' && inAllowed(RealPath(b));
}

std::string CvlCardEntityResolver::localPath(const std::string& systemId, const std::string& base,
                                             const std::string& fallbackDir) {
  std::string id = systemId;
  if (!StripFileScheme(id)) return std::string();
  id = PercentDecoded(id);
  if (id.empty()) return std::string();
  if (id[0] == '/') return id;
  std::string b = base;
  std::string dir;
  if (!b.empty() && StripFileScheme(b)) {
    b = PercentDecoded(b);
    if (!b.empty() && b[0] == '/') dir = Directory(b);
  }
  if (dir.empty()) dir = fallbackDir;
  if (dir.empty()) return std::string();
  return dir + "/" + id;
}

std::string CvlCardEntityResolver::readablePath(bool schemaDocument, const std::string& systemId,
                                                const std::string& base, bool& documentsOwn) const {
  const std::string path = localPath(systemId, base, fAllowed);
  const std::string real = path.empty() ? std::string() : RealPath(path);
  // An entity (or DTD) that the document declares is read only when it is the card's own DTD
  // file; one declared by the card's DTD or a file read for it may come from beside it.
  documentsOwn = !schemaDocument && !declaredByCardFile(base);
  const bool allowed = schemaDocument ? inAllowed(real)
                       : documentsOwn ? !real.empty() && real == fCardFile && CvlXMLDocumentHandlerImpl::namesDtd(real)
                                      : inAllowed(real);
  return allowed ? real : std::string();
}

uint64_t CvlCardEntityResolver::entitySize(const XMLCh* systemId, const XMLCh* base) const {
  if (!systemId || !*systemId) return 0;
  bool documentsOwn = false;
  const std::string real = readablePath(false, Utf8(systemId), Utf8(base), documentsOwn);
  struct stat st;
  return !real.empty() && stat(real.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

InputSource* CvlCardEntityResolver::resolveEntity(XMLResourceIdentifier* resource) {
  // What is read now may be a schema with identity constraints: the parser checks them again
  // until it has looked.
  if (fMapper && fMapper->fParser) fMapper->fParser->schemaMayHaveLoaded();
  if (!resource) return nullptr;
  const std::string systemId = Utf8(resource->getSystemId());
  // An import that names only a namespace: nothing to read.
  if (systemId.empty()) return nullptr;
  const std::string base = Utf8(resource->getBaseURI());
  bool schemaDocument = false;
  switch (resource->getResourceIdentifierType()) {
    case XMLResourceIdentifier::SchemaGrammar:
    case XMLResourceIdentifier::SchemaImport:
    case XMLResourceIdentifier::SchemaInclude:
    case XMLResourceIdentifier::SchemaRedefine:
      schemaDocument = true;
      break;
    default:
      break;
  }
  bool documentsOwn = false;
  const std::string real = readablePath(schemaDocument, systemId, base, documentsOwn);
  if (!real.empty()) {
    XMLCh* name = XMLString::transcode(real.c_str());
    InputSource* source = nullptr;
    try {
      source = new LocalFileInputSource(name);
    } catch (...) {
      XMLString::release(&name);
      throw;
    }
    XMLString::release(&name);
    return source;
  }
  if (fMapper && fMapper->fVerificationHandler) {
    std::string text("SAXParseException, Warning: \"");
    text.append(systemId);
    text.append(documentsOwn ? "\" is not read: a card reads no external entity that its document declares"
                             : "\" is not read: a card reads only its own schema or DTD and the files beside it");
    fMapper->fVerificationHandler->fExceptions->push(new CvlXMLException(text.c_str(), 2));
    fMapper->fVerificationHandler->fHasWarnings = true;
  }
  // A schema document that is not read is simply not there (Xerces-C goes on without it); an
  // entity or DTD is read as empty.
  if (schemaDocument) return nullptr;
  static const XMLByte kEmpty[1] = {0};
  return new MemBufInputSource(kEmpty, 0, resource->getSystemId());
}
