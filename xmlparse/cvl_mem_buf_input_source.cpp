/*
 * Holds what is needed to open a card as a byte stream: a first block, the validation info with
 * its context, and an optional store for the bytes. Nothing is read here; each makeStream call
 * hands these to a new stream.
 */
#include "xmlparse/cvl_mem_buf_input_source.h"

#include "xmlparse/cvl_bin_mem_input_stream.h"

CvlMemBufInputSource::CvlMemBufInputSource(const uint8_t* bytes, uint32_t count, const XMLCh* bufId, bool adopt,
                                           tagExternalValidationInfo* info, void* context)
    : InputSource(bufId),
      fAdoptBuffer(adopt),
      fByteCount(count),
      fSrcBytes(bytes),
      fValidationInfo(info),
      fContext(context),
      fKeep(nullptr) {}

CvlMemBufInputSource::CvlMemBufInputSource(const uint8_t* bytes, uint32_t count, const char* bufId, bool adopt,
                                           tagExternalValidationInfo* info, void* context)
    : InputSource(bufId),
      fAdoptBuffer(adopt),
      fByteCount(count),
      fSrcBytes(bytes),
      fValidationInfo(info),
      fContext(context),
      fKeep(nullptr) {}

CvlMemBufInputSource::~CvlMemBufInputSource() {
  // An adopted block must come from new[]; otherwise the caller keeps ownership.
  if (fAdoptBuffer) delete[] fSrcBytes;
}

xercesc::BinInputStream* CvlMemBufInputSource::makeStream() const {
  // fKeep is null unless keepBytesIn was called first.
  return new CvlBinMemInputStream(fSrcBytes, fByteCount, fValidationInfo, fContext, fKeep);
}
