/*
 * Maps a return code to its fixed text and writes both into the card's exit block, where a longer
 * heap-allocated detail can be added separately.
 */
#include "xmlmodule/module_status.h"

#include <cstdlib>
#include <cstring>

namespace cvl {

const char* const SUCCESS_MESSAGE = "XMLParser: XML data is valid.";

const char* const ERROR_MESSAGE[13] = {
    "XMLParser: Input XML data is invalid.",
    "XMLParser: Error allocating memory.",
    "XMLParser: Invalid input parameters.",
    "XMLParser: Error initializing XMLKT library.",
    "XMLParser: Error instantiating SAX2Parser.",
    "XMLParser: Error instantiating MemBufInputSource.",
    "XMLParser: DTD metadata location not in 'root_element DTD_URI' format.",
    "XMLParser: Unexpected parser error.",
    "XMLParser: Could not find type to assign XML data.",
    "XMLParser: Could not find type to assign attribute XML data.",
    "XMLParser: The URL of the DTD against which the input instance is validated is Malformed.",
    "XMLParser: User aborted the execution.",
    "XMLParser: Input type contains errors.",
};

const char* StatusText(int code) {
  // Must come before the test for 0 or more, which would give code 2 the success text; it shares
  // the text of code -1.
  if (code == CODE_WARNING) return ERROR_MESSAGE[0];
  if (code >= 0) return SUCCESS_MESSAGE;
  // Code -1 reads entry 0 and code -13 reads entry 12, the last one.
  if (code >= -13) return ERROR_MESSAGE[-code - 1];
  return "";
}

void WriteStatus(tagExitParamStruct* exit, int code) {
  if (!exit) return;
  exit->lRC = code;
  const char* text = StatusText(code);
  // Stopping one short of the field size leaves room for the terminator; longer text is cut.
  size_t n = strnlen(text, LVX_EXIT_MESSAGE_LEN - 1);
  memcpy(exit->szMessage, text, n);
  exit->szMessage[n] = '\0';
}

void WriteDetail(tagExitParamStruct* exit, const char* text) {
  // The first detail wins, as replacing the pointer would leak the earlier copy.
  if (!exit || !text || !*text || exit->pOutData) return;
  const size_t n = strlen(text);
  if (char* copy = static_cast<char*>(malloc(n + 1))) {
    memcpy(copy, text, n + 1);
    exit->pOutData = copy;
    // The length leaves out the terminator: "abc" copies 4 bytes and reports 3.
    exit->dwOutLen = static_cast<uint32_t>(n);
  }
}

}  // namespace cvl
