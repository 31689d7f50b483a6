/*
 * Serves reads from the caller's block until it is used up, then from the engine's callback, and
 * hands the same bytes to the raw text in order. The block is not copied, so it must outlive the
 * stream.
 */
#include "xmlparse/cvl_bin_mem_input_stream.h"

#include <cstring>

#include "xmlparse/cvl_raw_card_text.h"

CvlBinMemInputStream::CvlBinMemInputStream(const uint8_t* bytes, uint32_t count, tagExternalValidationInfo* info,
                                           void* context, CvlRawCardText* keep)
    : fBuffer(bytes),
      fSize(bytes ? count : 0),
      fRemaining(bytes ? count : 0),
      fValidationInfo(info),
      fContext(context),
      fStartPos(info && info->tellFn ? static_cast<uint32_t>(info->tellFn(context)) : 0),
      fKeep(keep),
      fEnded(false) {}

CvlBinMemInputStream::~CvlBinMemInputStream() = default;

XMLFilePos CvlBinMemInputStream::curPos() const {
  if (fRemaining) return fSize - fRemaining;
  if (!fValidationInfo || !fValidationInfo->tellFn) return fSize;
  // Counts the engine's progress since construction on top of the block: with fSize 100, a start
  // of 40 and 90 now, the result is 150.
  return static_cast<uint32_t>(fValidationInfo->tellFn(fContext)) - fStartPos + fSize;
}

XMLSize_t CvlBinMemInputStream::readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) {
  // A plain cast would turn a request of 0x100000000 into 0.
  const uint32_t max = maxToRead > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(maxToRead);
  uint32_t n = fRemaining < max ? fRemaining : max;
  if (n) {
    memcpy(toFill, fBuffer + (fSize - fRemaining), n);
    fRemaining -= n;
  }
  // One call may take the block's tail and then fill the remaining room from the callback.
  if (n < max && !fEnded && fValidationInfo && fValidationInfo->readFn) {
    const uint32_t got = fValidationInfo->readFn(fContext, toFill + n, max - n);
    if (got == 0 || got > max - n)
      fEnded = true;
    else
      n += got;
  }
  if (fKeep) fKeep->append(toFill, n);
  return n;
}
