// CvlXMLLogger: the parser run log of a map (cvlParserLog_<base>.xml, or cvlParserLog_log.xml):
// one XML document across the XML input cards of a run, one Card element per parse with the
// card's input, every type occurrence handed to the engine and the status the parse ended with.
// Texts that come from outside (names, messages) are escaped, so the file stays well-formed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

class CvlMap;
class CvlType;

class CvlXMLLogger {
 public:
  CvlXMLLogger(CvlMap* map, uint32_t inputSize, uint32_t baseOffset);
  ~CvlXMLLogger();
  CvlXMLLogger(const CvlXMLLogger&) = delete;
  CvlXMLLogger& operator=(const CvlXMLLogger&) = delete;

  // Each character of format takes one argument: 'i' an int, 's' an 8-bit text, 'x' a 16-bit
  // text; any other character takes none. The pieces are written in order.
  void log(const char* format, ...);
  void log(CvlType* type);

  void push(int value);
  void push(const char* text);
  void push(const XMLCh* text);
  void flushStringStack();
  static const char* getDocumentType(const CvlType* type);
  // 8-bit text (UTF-8, or bytes of another encoding) as the content of an element of the log, or
  // with attribute set as an attribute value between double quotes: markup characters written as
  // references, what XML cannot hold (control characters, bytes that are no UTF-8) as '?'.
  static std::string escaped(const std::string& text, bool attribute = false);

  // Inline: called once per object closed, mostly without a logger.
  static void logObject(CvlXMLLogger* logger, CvlType* type) {
    if (logger && type) logger->log(type);
  }
  static void logBeginStartElement(CvlXMLLogger*, CvlType*) {}
  static void logEndStartElement(CvlXMLLogger*, CvlType*) {}
  static void logBeginEndElement(CvlXMLLogger*, CvlType*) {}
  static void logEndEndElement(CvlXMLLogger*, CvlType*) {}
  static void logBeginObject(CvlXMLLogger*, CvlType*) {}
  static void logEndObject(CvlXMLLogger*, CvlType*) {}
  static void logSetActualContent(CvlXMLLogger*, CvlType*) {}
  static void logEvaluatePredicates(CvlXMLLogger*, CvlType*) {}

  const std::string& fileName() const { return fFileName; }

 private:
  void initialize(uint32_t inputSize, uint32_t baseOffset);
  void finalize();

  CvlMap* fMap;
  FILE* fFile;
  std::string fFileName;
  std::string fBaseName;
  std::string fInputName;
  std::vector<std::string> fStrings;  // pushed since the last flush, oldest first
};
