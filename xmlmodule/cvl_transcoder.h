// CvlTranscoder: one column of the map's transcoder table: an encoding name, its 16-bit name
// hash and the Xerces-C transcoder made for it (null when the transcoding service has none).
#pragma once

#include <cstdint>

#include <xercesc/util/TransService.hpp>

class CvlTranscoder {
 public:
  // A null or empty name stands for "UTF-8".
  explicit CvlTranscoder(const XMLCh* encodingName);
  ~CvlTranscoder();
  CvlTranscoder(const CvlTranscoder&) = delete;
  CvlTranscoder& operator=(const CvlTranscoder&) = delete;

  uint32_t fNameHash;
  XMLCh* fEncodingName;
  xercesc::XMLTranscoder* fTranscoder;
};
