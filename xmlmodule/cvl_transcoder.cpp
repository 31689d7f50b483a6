#include "xmlmodule/cvl_transcoder.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_type.h"

using namespace xercesc;

CvlTranscoder::CvlTranscoder(const XMLCh* encodingName) : fNameHash(0), fEncodingName(nullptr), fTranscoder(nullptr) {
  const XMLCh* name = encodingName && *encodingName ? encodingName : u"UTF-8";
  fNameHash = static_cast<uint32_t>(CvlType::hash(name));
  fEncodingName = XMLString::replicate(name);
  XMLTransService::Codes result = XMLTransService::Ok;
  fTranscoder = XMLPlatformUtils::fgTransService->makeNewTranscoderFor(name, result, CvlMap::kTranscoderBlockSize);
  if (result != XMLTransService::Ok) {
    delete fTranscoder;
    fTranscoder = nullptr;
  }
}

CvlTranscoder::~CvlTranscoder() {
  delete fTranscoder;
  XMLString::release(&fEncodingName);
}
