// Fuzz target: any bytes read as the stored form of an event-action list, within their size.
// A form is either refused with a cause or read whole; what was read writes back within the bytes
// it was read from (values end at their first zero unit, so they may come back shorter), and the
// written form reads back to the same length. Nothing may read beyond the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "xmlmodule/cvl_action_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    xercesc::XMLPlatformUtils::Initialize();
    return true;
  }();
  (void)ready;
  CvlActionList list;
  std::string why;
  const uint16_t read = list.fromByteArray(data, size, &why);
  if (read == 0) {
    if (why.empty() || list.fCount != 0) abort();  // a refusal names its cause and keeps nothing
    return 0;
  }
  if (read > size || list.formLength() > read) abort();
  std::vector<uint8_t> out(read);
  const uint16_t written = list.toByteArray(out.data(), read, nullptr);
  if (written != list.formLength()) abort();
  CvlActionList again;
  if (again.fromByteArray(out.data(), written) != written || again.fCount != list.fCount) abort();
  return 0;
}
