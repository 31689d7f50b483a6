/*
 * Carries a message converted to 16-bit text and a code, each exception owning its own message.
 */
#include "xmlmodule/cvl_xml_exception.h"

#include <xercesc/util/XMLString.hpp>

using xercesc::XMLString;

CvlXMLException::CvlXMLException(const char* text)
    : fMessage(text ? XMLString::transcode(text) : nullptr), fCode(0) {}

CvlXMLException::CvlXMLException(int16_t code) : fMessage(nullptr), fCode(code) {}

CvlXMLException::CvlXMLException(const char* text, int16_t code)
    : fMessage(text ? XMLString::transcode(text) : nullptr), fCode(code) {}

// The text is duplicated because both objects release their message when destroyed; a shared
// pointer would be freed twice.
CvlXMLException::CvlXMLException(const CvlXMLException& other)
    : fMessage(other.fMessage ? XMLString::replicate(other.fMessage) : nullptr), fCode(other.fCode) {}

CvlXMLException::~CvlXMLException() {
  if (fMessage) XMLString::release(&fMessage);
}
