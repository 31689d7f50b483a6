/*
 * Turns the XML text of one type description into its stored bytes by way of a temporary CvlType.
 * The parser and transcoder are created on first use and shared by later calls without a lock,
 * until ReleaseDesignTimeObjects deletes them. The exported procedure wraps this for C callers and
 * reports failure as 0.
 */
#include "xmlmodule/design_time.h"

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/exported_procedures.h"

using namespace xercesc;

namespace cvl {

namespace {

XercesDOMParser* gParser = nullptr;
HandlerBase* gErrorHandler = nullptr;  // warnings and errors ignored, fatal errors thrown
XMLTranscoder* gUtf16BTranscoder = nullptr;

XercesDOMParser* Parser() {
  if (!gParser) {
    gErrorHandler = new HandlerBase();
    gParser = new XercesDOMParser(nullptr, XMLPlatformUtils::fgMemoryManager, nullptr);
    gParser->setDoNamespaces(true);
    gParser->setDoSchema(false);
    gParser->setValidationScheme(XercesDOMParser::Val_Never);
    // A description is one in-memory element: nothing outside it is ever read.
    gParser->setLoadExternalDTD(false);
    gParser->setDisableDefaultEntityResolution(true);
    gParser->setErrorHandler(gErrorHandler);
  }
  return gParser;
}

XMLTranscoder* BigEndianTranscoder() {
  if (!gUtf16BTranscoder) {
    XMLTransService::Codes result = XMLTransService::Ok;
    gUtf16BTranscoder = XMLPlatformUtils::fgTransService->makeNewTranscoderFor(u"UTF-16BE", result,
                                                                              CvlMap::kTranscoderBlockSize);
    if (result != XMLTransService::Ok) {
      // The pointer goes back to null, so a failed creation returns null and is tried again at the
      // next request.
      delete gUtf16BTranscoder;
      gUtf16BTranscoder = nullptr;
    }
  }
  return gUtf16BTranscoder;
}

}  // namespace

uint16_t TypeTextToByteArray(const XMLCh* text, uint8_t* out, uint16_t size, bool bigEndian) {
  // Made without a map: the texts stay in the node itself until toByteArray writes them.
  CvlType type;
  XercesDOMParser* parser = Parser();
  type.fromXMLString(text, parser);
  // The parser owns every document it parsed until told otherwise; the type copied what it needs.
  parser->resetDocumentPool();
  XMLTranscoder* transcoder = nullptr;
  if (bigEndian) {
    transcoder = BigEndianTranscoder();
    if (!transcoder) return 0;
  }
  return type.toByteArray(out, size, transcoder);
}

void ReleaseDesignTimeObjects() {
  // The parser goes before the error handler it points to. Nulling the pointers lets a later call
  // build new objects.
  delete gParser;
  gParser = nullptr;
  delete gErrorHandler;
  gErrorHandler = nullptr;
  delete gUtf16BTranscoder;
  gUtf16BTranscoder = nullptr;
}

}  // namespace cvl

extern "C" uint16_t TypeToByteArray(const XMLCh* text, uint8_t* out, unsigned size, int bigEndian) {
  // The Xerces-C platform objects used below exist only after its initialization.
  if (!cvl::LibraryInitialized()) return 0;
  try {
    // Only the low byte of bigEndian counts: 0x100 means little-endian.
    return cvl::TypeTextToByteArray(text, out, static_cast<uint16_t>(size & 0xFFFF), (bigEndian & 0xFF) != 0);
  } catch (...) {
    // No C++ exception may cross the C interface, so failures become length 0.
    return 0;
  }
}

int TypeFromByteArray(const XMLCh*, uint8_t*, uint16_t, uint8_t) { return 0; }
