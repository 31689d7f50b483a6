// CvlXMLVerificationHandler: the error handler of one card's parse. It collects warnings, errors
// and fatal errors in arrival order and, when the parse ends, writes the card's return code, its
// status text and the detail text (one entry per report) into the exit block.
#pragma once

#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/RefStackOf.hpp>

#include "xmlmodule/cvl_xml_exception.h"
#include "xmlparse/cvl_xml_reader_client.h"

class CoreEngineHandler;
class CvlXMLDocumentHandlerImpl;

class CvlXMLVerificationHandler : public xercesc::HandlerBase, public CvlXMLReaderClient {
 public:
  enum Kind { KIND_FATAL = 0, KIND_ERROR = 1, KIND_WARNING = 2 };

  explicit CvlXMLVerificationHandler(CvlXMLDocumentHandlerImpl* docHandler);
  ~CvlXMLVerificationHandler() override;
  CvlXMLVerificationHandler(const CvlXMLVerificationHandler&) = delete;
  CvlXMLVerificationHandler& operator=(const CvlXMLVerificationHandler&) = delete;

  void error(const xercesc::SAXParseException& e) override;
  void fatalError(const xercesc::SAXParseException& e) override;
  void warning(const xercesc::SAXParseException& e) override;
  void resetErrors() override;

  void readerWillRead(CvlSAXParser* parser) override;
  void readerDidRead(CvlSAXParser* parser) override;

  // returnCode = code and its status text; a failure code also marks the engine's card status.
  void traceError(int code);
  static void traceError(CoreEngineHandler* handler, int code);

  void appendToTraceMessage(const CvlXMLException& x, int kind);
  void pushToExceptionStack(const xercesc::SAXParseException& e, int kind);

  // Reports collected so far (newest last).
  XMLSize_t reportCount() const { return fExceptions->size(); }

  bool fHasErrors;
  bool fHasWarnings;
  bool fErrorAccepted;
  char* fTraceMessage;
  size_t fTraceLength;
  CvlXMLDocumentHandlerImpl* fDocHandler;
  CvlSAXParser* fParser;
  xercesc::RefStackOf<CvlXMLException>* fExceptions;
};
