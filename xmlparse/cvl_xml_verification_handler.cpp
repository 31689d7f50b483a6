/*
 * Gathers the faults that Xerces-C reports during a card's parse and turns them into one result
 * for the engine. readerWillRead must come first: it clears the state and installs this object as
 * the parser's error handler. The SAX callbacks then set flags and push exceptions onto a stack,
 * where the sign of the code tells warnings from errors. readerDidRead drains that stack into a
 * growing text buffer, copies the text to the exit block and lets traceError write the final code
 * and mark the instance.
 */
#include "xmlparse/cvl_xml_verification_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xercesc/util/XMLString.hpp>

#include "lvx/instance_set.h"
#include <xercesc/framework/XMLErrorCodes.hpp>

#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_type.h"
#include "xmlmodule/module_status.h"
#include "xmlmodule/xml_kinds.h"
#include "xmlparse/cvl_sax_parser.h"
#include "xmlparse/cvl_xml_document_handler_impl.h"

using namespace xercesc;

namespace {

const char* KindName(int kind) {
  switch (kind) {
    case CvlXMLVerificationHandler::KIND_FATAL: return "Fatal error";
    case CvlXMLVerificationHandler::KIND_ERROR: return "Error";
    default: return "Warning";
  }
}

// The transcoded buffer belongs to Xerces-C's memory manager, so XMLString::release must free it,
// after the copy is taken. Null text gives an empty string.
std::string Narrow(const XMLCh* text) {
  if (!text) return std::string();
  char* s = XMLString::transcode(text);
  std::string out = s ? s : "";
  XMLString::release(&s);
  return out;
}

InstanceSet* InstanceOf(CoreEngineHandler* handler) {
  if (!handler || !handler->fParserInfo) return nullptr;
  return static_cast<InstanceSet*>(handler->fParserInfo->instance);
}

}  // namespace

// The exception stack adopts its elements, so removing them or deleting the stack also deletes the
// exceptions.
CvlXMLVerificationHandler::CvlXMLVerificationHandler(CvlXMLDocumentHandlerImpl* docHandler)
    : fHasErrors(false),
      fHasWarnings(false),
      fErrorAccepted(false),
      fTraceMessage(nullptr),
      fTraceLength(0),
      fDocHandler(docHandler),
      fParser(nullptr),
      fExceptions(new RefStackOf<CvlXMLException>(1, true)) {}

CvlXMLVerificationHandler::~CvlXMLVerificationHandler() {
  free(fTraceMessage);
  delete fExceptions;
}

void CvlXMLVerificationHandler::resetErrors() {
  fHasErrors = fHasWarnings = fErrorAccepted = false;
  free(fTraceMessage);
  fTraceMessage = nullptr;
  fTraceLength = 0;
  fExceptions->removeAllElements();
}

void CvlXMLVerificationHandler::pushToExceptionStack(const SAXParseException& e, int kind) {
  const std::string message = Narrow(e.getMessage());
  const std::string line = std::to_string(e.getLineNumber());
  const std::string column = std::to_string(e.getColumnNumber());
  const std::string text = std::string("SAXParseException, ") + KindName(kind) + " [line: " + line +
                           " column: " + column + "] " + message;
  // Fatal errors and errors both get -1, so later only the message text still tells them apart; a
  // warning gets 2.
  fExceptions->push(new CvlXMLException(text.c_str(), static_cast<int16_t>(kind == KIND_WARNING ? 2 : -1)));
}

void CvlXMLVerificationHandler::warning(const SAXParseException& e) {
  fHasWarnings = true;
  pushToExceptionStack(e, KIND_WARNING);
}

void CvlXMLVerificationHandler::fatalError(const SAXParseException& e) {
  // Unless the engine asks for what follows the root element, the card ends with the root's end
  // tag: a fault after it is not the card's, and ends the scan quietly.
  if (fDocHandler && !fDocHandler->fTrailingScan && fDocHandler->fParser &&
      fDocHandler->fParser->scanner()->rootEnded())
    throw XMLErrs::ExpectedCommentOrPI;
  fHasErrors = true;
  pushToExceptionStack(e, KIND_FATAL);
}

void CvlXMLVerificationHandler::error(const SAXParseException& e) {
  fHasErrors = true;
  // An error inside a type that tolerates errors (below the document element) lets the parse go on.
  const CvlTypeStack* stack = fDocHandler ? fDocHandler->fTypeStack : nullptr;
  const XMLSize_t depth = stack ? stack->size() : 0;
  // Searches from the innermost open type outwards and stops before index 0, the document element.
  // With depth 3 it looks at indexes 2 and 1. Writing i + 1 < depth keeps the unsigned arithmetic
  // right for an empty stack.
  for (XMLSize_t i = 0; i + 1 < depth; ++i) {
    CvlType* f = stack->elementAt(depth - 1 - i);
    if (!f || !(f->fFlags & cvl::TYPE_ERRORS_TOLERATED)) continue;
    fHasErrors = false;
    fErrorAccepted = true;
    if (fParser) fParser->setExitOnFirstFatalError(false);
    InstanceSet* inst = InstanceOf(fDocHandler->fHandler);
    if (inst && inst->cardDataRecords) {
      // Marks the tolerating type and the types below it, except the innermost, which gets a blank
      // instead. With depth 4 and the match at index 1, indexes 1 and 2 get 7 and index 3 gets '
      // '. If the innermost type is itself the match, this loop does nothing.
      for (XMLSize_t j = depth - 1 - i; j + 1 < depth; ++j)
        if (const CvlType* t = stack->elementAt(j)) inst->cardDataRecords[t->fLevel].status = 7;
      if (const CvlType* top = stack->peek()) inst->cardDataRecords[top->fLevel].status = ' ';
    }
    break;
  }
  // A tolerated error is pushed too, so it still appears in the detail text.
  pushToExceptionStack(e, KIND_ERROR);
}

void CvlXMLVerificationHandler::readerWillRead(CvlSAXParser* parser) {
  resetErrors();
  fParser = parser;
  if (parser) parser->setErrorHandler(this);
}

void CvlXMLVerificationHandler::appendToTraceMessage(const CvlXMLException& x, int kind) {
  const std::string line = std::string(KindName(kind)) + " (" + std::to_string(x.getCode()) + "), \"" +
                           (x.getCode() > 0 ? "XML data is valid but warning(s) occurred." : "XMLParser: Error(s) occurred.") +
                           "\"\n";
  const std::string entry = line + Narrow(x.getMessage()) + "\n\n";
  // Room for the entry and a terminating NUL, which fTraceLength doesn't count. The result goes to
  // a separate pointer because a failed realloc leaves the old buffer allocated, and fTraceMessage
  // must go on owning it.
  char* grown = static_cast<char*>(realloc(fTraceMessage, fTraceLength + entry.size() + 1));
  if (!grown) throw CvlXMLException("out of memory", cvl::CODE_NO_MEMORY);
  fTraceMessage = grown;
  memcpy(fTraceMessage + fTraceLength, entry.data(), entry.size());
  fTraceLength += entry.size();
  fTraceMessage[fTraceLength] = '\0';
}

void CvlXMLVerificationHandler::readerDidRead(CvlSAXParser*) {
  CoreEngineHandler* handler = fDocHandler ? fDocHandler->fHandler : nullptr;
  tagExitParamStruct* exit = handler ? handler->fExitParams : nullptr;
  if (!exit) return;
  int code = exit->lRC;
  // The module's own failures (-2 and below) keep their code; the reports still go in the detail.
  const bool moduleFailure = code <= cvl::CODE_NO_MEMORY;
  if (!fExceptions->empty()) {
    // The last report pushed supplies the card's code, unless a module failure already holds it.
    const int newest = fExceptions->peek()->getCode();
    if (!moduleFailure) code = newest;
    for (XMLSize_t i = 0; i < fExceptions->size(); ++i) {
      const CvlXMLException* x = fExceptions->elementAt(i);
      appendToTraceMessage(*x, x->getCode() > 0 ? KIND_WARNING : KIND_ERROR);
      // Once an error was tolerated, the -1 codes on the stack must not raise fHasErrors again.
      if (!fErrorAccepted) {
        if (x->getCode() < 0)
          fHasErrors = true;
        else
          fHasWarnings = true;
      }
    }
    fExceptions->removeAllElements();
  }
  if ((fHasErrors || fHasWarnings || fErrorAccepted) && fTraceMessage) {
    // The exit block gets its own copy, because resetErrors and the destructor free fTraceMessage.
    // The copy includes the NUL, but dwOutLen leaves it out.
    char* copy = static_cast<char*>(malloc(fTraceLength + 1));
    if (copy) {
      memcpy(copy, fTraceMessage, fTraceLength + 1);
      exit->pOutData = copy;
      exit->dwOutLen = static_cast<uint32_t>(fTraceLength);
    } else {
      code = cvl::CODE_NO_MEMORY;
    }
  }
  traceError(handler, code);
}

void CvlXMLVerificationHandler::traceError(int code) { traceError(fDocHandler ? fDocHandler->fHandler : nullptr, code); }

void CvlXMLVerificationHandler::traceError(CoreEngineHandler* handler, int code) {
  if (!handler || !handler->fExitParams) return;
  // Narrowed before the sign test, so the value written and the value tested agree: 65535 becomes
  // -1 and counts as a failure.
  code = static_cast<int16_t>(code);
  cvl::WriteStatus(handler->fExitParams, code);
  if (code >= 0) return;
  if (InstanceSet* inst = InstanceOf(handler)) {
    const bool input = inst->currentCardRecord && (inst->currentCardRecord->cardFlags & LVX_CARD_RECORD_INPUT);
    inst->cardStatus = input ? 8 : 14;
    if (inst->cardDataRecords) inst->cardDataRecords[0].status = ' ';
  }
}
