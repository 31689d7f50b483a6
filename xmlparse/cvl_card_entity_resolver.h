// CvlCardEntityResolver: what a card's parse may read besides the card, as local files: schema
// documents in the directory of the schema or DTD the card names (below it too), and the
// external entities that the card's DTD, or a file read for it, declares there. An external
// entity that the document declares itself is never read (its DOCTYPE may name the card's own
// DTD file). Anything else (URLs, other directories, a card that names no schema or DTD) is
// answered with an empty source, and reported as a warning of the card.
#pragma once

#include <cstdint>
#include <string>

#include <xercesc/util/XMLEntityResolver.hpp>

class CvlXMLDocumentHandlerImpl;

class CvlCardEntityResolver : public xercesc::XMLEntityResolver {
 public:
  explicit CvlCardEntityResolver(CvlXMLDocumentHandlerImpl* mapper) : fMapper(mapper) {}

  // The directory whose files may be read: the one of the card's schema or DTD path (empty: the
  // card names none, and nothing is read).
  void allowBeside(const std::string& path);
  const std::string& allowedDirectory() const { return fAllowed; }

  xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;
  // Bytes of the file an external entity declared in base names, when it would be read; else 0.
  uint64_t entitySize(const XMLCh* systemId, const XMLCh* base) const;

  // The local path a system id stands for against a base (a file URL or path), or empty when it
  // names something that is not a local file.
  static std::string localPath(const std::string& systemId, const std::string& base, const std::string& fallbackDir);

 private:
  CvlXMLDocumentHandlerImpl* fMapper;
  // Whether an entity declared in the file at base (a system id) was declared by a file the card
  // reads: a local file in the allowed directory (the document's own id is no such file).
  bool declaredByCardFile(const std::string& base) const;
  bool inAllowed(const std::string& real) const;
  // The real path of the file a schema document or external entity names, when the card may read
  // it (else empty); documentsOwn: an entity that the document itself declares.
  std::string readablePath(bool schemaDocument, const std::string& systemId, const std::string& base,
                           bool& documentsOwn) const;

  std::string fAllowed;   // real path, no trailing '/'
  std::string fCardFile;  // real path of the card's schema or DTD file
};
