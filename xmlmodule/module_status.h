// Return codes of the module's card procedures and their fixed status texts, written into the
// card's exit block (returnCode and message).
#pragma once

#include <cstdint>

#include "lvx/exit_param.h"

namespace cvl {

enum ModuleCode : int16_t {
  CODE_VALID = 0,
  CODE_WARNING = 2,
  CODE_INVALID = -1,
  CODE_NO_MEMORY = -2,
  CODE_BAD_PARAMETERS = -3,
  CODE_LIBRARY_INIT = -4,
  CODE_SAX_PARSER = -5,
  CODE_INPUT_SOURCE = -6,
  CODE_DTD_LOCATION = -7,
  CODE_UNEXPECTED = -8,
  CODE_NO_TYPE = -9,
  CODE_NO_ATTRIBUTE_TYPE = -10,
  CODE_MALFORMED_DTD_URL = -11,
  CODE_USER_ABORTED = -12,
  CODE_TYPE_ERRORS = -13,
};

extern const char* const SUCCESS_MESSAGE;
// Entry -code - 1 is the text of code (-1 .. -13).
extern const char* const ERROR_MESSAGE[13];

// The status text of a code: 2 and -1 .. -13 their table entries, other codes of 0 or more the
// success text, codes below -13 an empty text.
const char* StatusText(int code);

// returnCode = code, message = its status text (NUL-terminated within the field).
void WriteStatus(tagExitParamStruct* exit, int code);

// Gives the card text as its detail (a malloc'ed copy the caller frees), unless the card
// already holds one.
void WriteDetail(tagExitParamStruct* exit, const char* text);

}  // namespace cvl
