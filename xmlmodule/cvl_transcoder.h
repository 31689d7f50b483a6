// CvlTranscoder: one column of the map's transcoder table: an encoding name, its 16-bit name
// hash and the Xerces-C transcoder made for it (null when the transcoding service has none).
#pragma once

#include <cstdint>
#include <string>

#include <xercesc/util/TransService.hpp>

class CvlTranscoder {
 public:
  // A null or empty name stands for "UTF-8".
  explicit CvlTranscoder(const XMLCh* encodingName);
  ~CvlTranscoder();
  CvlTranscoder(const CvlTranscoder&) = delete;
  CvlTranscoder& operator=(const CvlTranscoder&) = delete;

  // Appends n units of text in the column's encoding to out. Every text ends in the encoding's
  // initial state (a stateful encoding such as ISO-2022-JP is shifted back), so texts written one
  // after another in any order read as one; with terminator the encoded zero unit ends it.
  // Unrepresentable characters throw Xerces-C's transcoding exception under UnRep_Throw.
  void encode(const XMLCh* text, XMLSize_t n, bool terminator, std::string& out,
              xercesc::XMLTranscoder::UnRepOpts unrep = xercesc::XMLTranscoder::UnRep_Throw);

  uint32_t fNameHash;
  XMLCh* fEncodingName;
  xercesc::XMLTranscoder* fTranscoder;
};
