#include "xmlmodule/cvl_transcoder.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_markup_escapes.h"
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

void CvlTranscoder::encode(const XMLCh* text, XMLSize_t n, bool terminator, std::string& out,
                           XMLTranscoder::UnRepOpts unrep) {
  if (!fTranscoder) return;
  // A character may take many bytes (escape sequences of stateful encodings): take what fits and
  // go on until every unit is written.
  uint8_t block[512];
  XMLSize_t done = 0;
  while (done < n) {
    XMLSize_t eaten = 0;
    const XMLSize_t chunk = n - done < 64 ? n - done : 64;
    const XMLSize_t made = fTranscoder->transcodeTo(text + done, chunk, block, sizeof block, eaten, unrep);
    out.append(reinterpret_cast<const char*>(block), made);
    if (eaten == 0) break;  // nothing fits a block: never loop for ever
    done += eaten;
  }
  // The zero unit shifts a stateful encoding back; single-byte tables that lack it write a zero.
  const XMLCh zero[1] = {0};
  const unsigned width = CvlMarkupEscapes::unitWidth(fEncodingName);
  XMLSize_t eaten = 0;
  XMLSize_t made = 0;
  try {
    made = fTranscoder->transcodeTo(zero, 1, block, sizeof block, eaten, XMLTranscoder::UnRep_Throw);
  } catch (...) {
    made = 0;
  }
  if (made == 0) {
    if (terminator) out.append(width, '\0');
    return;
  }
  const size_t keep = terminator || made < width ? made : made - width;
  out.append(reinterpret_cast<const char*>(block), keep);
}
