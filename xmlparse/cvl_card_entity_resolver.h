// CvlCardEntityResolver: what a card's parse may read besides the card: the schema or DTD the card
// names and files in its directory (below it too), as local files. Anything else (URLs, other
// directories, a document's own DOCTYPE or schema hints pointing elsewhere) is answered with an
// empty source, and reported as a warning of the card.
#pragma once

#include <string>

#include <xercesc/util/XMLEntityResolver.hpp>

class CvlXMLDocumentHandlerImpl;

class CvlCardEntityResolver : public xercesc::XMLEntityResolver {
 public:
  explicit CvlCardEntityResolver(CvlXMLDocumentHandlerImpl* mapper) : fMapper(mapper) {}

  // The directory whose files may be read (from the card's schema path); empty: none.
  void allowBeside(const std::string& path);
  const std::string& allowedDirectory() const { return fAllowed; }

  xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

  // The local path a system id stands for against a base (a file URL or path), or empty when it
  // names something that is not a local file.
  static std::string localPath(const std::string& systemId, const std::string& base, const std::string& fallbackDir);

 private:
  CvlXMLDocumentHandlerImpl* fMapper;
  std::string fAllowed;  // real path, no trailing '/'
};
