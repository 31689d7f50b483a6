// Design-time conversion of one type description (its XML text form) to the stored byte form,
// with one shared DOM parser and one shared UTF-16BE transcoder, made on first use.
#pragma once

#include <cstdint>

#include <xercesc/util/XercesDefs.hpp>

namespace cvl {

// Text to byte form; 0 when nothing fits. bigEndian: big-endian integers and UTF-16BE texts.
uint16_t TypeTextToByteArray(const XMLCh* text, uint8_t* out, uint16_t size, bool bigEndian);
// Deletes the shared parser, its error handler and the transcoder (library end).
void ReleaseDesignTimeObjects();

}  // namespace cvl
