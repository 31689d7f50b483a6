// The module's exported procedures. Each one catches everything: a card procedure that fails
// reports -13 "XMLParser: Input type contains errors." in the card's exit block (with the cause
// as its detail text when the failure names one), and the card
// procedures of a module whose library start failed (or never ran) answer -4 without touching
// Xerces-C. Failures outside a card are printed as one line on standard output.
#include "xmlmodule/exported_procedures.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "xmlmodule/core_engine_input_handler.h"
#include "xmlmodule/core_engine_output_handler.h"
#include "xmlmodule/core_engine_xsd_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/cvl_xml_exception.h"
#include "xmlmodule/design_time.h"
#include "xmlmodule/instance_registry.h"
#include "xmlmodule/module_lock.h"
#include "xmlmodule/module_status.h"

using namespace xercesc;

namespace cvl {

namespace {

std::atomic<bool> gInitialized{false};

// The thread running the input traversal (one at a time: it holds the module lock throughout),
// marked by the address of a thread-local byte; null when none runs. Events are taken only from
// that thread: an event from any other thread, or after the traversal returned, could reach a
// handler that its map's end has freed, and one that waited for the lock would hang a
// traversal that waits for its pusher.
std::atomic<const char*> gTraversalThread{nullptr};
thread_local char tThreadMark;

bool OnTraversalThread() { return gTraversalThread.load(std::memory_order_acquire) == &tThreadMark; }

void PrintLine(const char* text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

tagExtParserInfo* InfoOf(tagExitParamStruct* exit) {
  return exit ? static_cast<tagExtParserInfo*>(exit->pParserInfo) : nullptr;
}

// The handler of kind for the exit block's instance; throws on failure. The module lock is held
// for the registry and the creation of map and handler, and released on every path.
CoreEngineHandler* HandlerFor(tagExitParamStruct* exit, int kind) {
  tagExtParserInfo* info = InfoOf(exit);
  if (!info) throw CvlXMLException("no parser info", CODE_BAD_PARAMETERS);
  ModuleLockHold hold;
  CvlMap* map = RegistryFindOrCreate(info->instance);
  return map->getCoreEngineHandler(exit, static_cast<uint8_t>(kind & 0xff));
}

// A failure that names its cause (a refused stored form, an index beyond the engine's tables)
// gives the card that text as its detail, unless the parse already left one.
void WriteCause(tagExitParamStruct* exit, const CvlXMLException& x) {
  if (!x.getMessage() || !*x.getMessage() || exit->pOutData) return;
  char* text = XMLString::transcode(x.getMessage());
  if (!text) return;
  WriteDetail(exit, text);
  XMLString::release(&text);
}

// Runs a card procedure's body: -4 before the library is started, -3 without an exit block's
// parser info, -13 for any failure inside.
template <class Body>
bool CardCall(tagExitParamStruct* exit, Body body) {
  if (!exit) return false;
  if (!gInitialized.load()) {
    WriteStatus(exit, CODE_LIBRARY_INIT);
    return false;
  }
  if (!InfoOf(exit)) {
    WriteStatus(exit, CODE_BAD_PARAMETERS);
    return false;
  }
  try {
    body();
    return true;
  } catch (const CvlXMLException& x) {
    WriteStatus(exit, CODE_TYPE_ERRORS);
    WriteCause(exit, x);
    return false;
  } catch (...) {
    WriteStatus(exit, CODE_TYPE_ERRORS);
    return false;
  }
}

int TerminateInstance(tagExitParamStruct* exit, const char* failure) {
  tagExtParserInfo* info = InfoOf(exit);
  if (!gInitialized.load() || !info) return 0;
  ModuleLockHold hold;
  try {
    RegistryRemove(info->instance);
  } catch (...) {
    PrintLine(failure);
  }
  return hold.release();
}

}  // namespace

bool LibraryInitialized() { return gInitialized.load(); }

}  // namespace cvl

using namespace cvl;

extern "C" int InitiateLibrary(void*) {
  if (gInitialized.load()) return 0;
  try {
    XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, nullptr, XMLPlatformUtils::fgMemoryManager);
  } catch (...) {
    PrintLine("Parser Library Initialization failure ...");
    // Every later call would use an unready library: report the failure, stay uninitialised.
    return 2;
  }
  if (CreateModuleLock() != 0) {
    try {
      XMLPlatformUtils::Terminate();
    } catch (...) {
    }
    return 1;
  }
  gInitialized.store(true);
  return 0;
}

extern "C" int TerminateLibrary(void*) {
  if (!gInitialized.load()) return 0;
  EnterModuleLock();
  try {
    ReleaseDesignTimeObjects();
    RegistryDestroy();
    XMLPlatformUtils::Terminate();
  } catch (...) {
    PrintLine("Parser Library Termination failure ...");
  }
  gInitialized.store(false);
  LeaveModuleLock();
  return DestroyModuleLock();
}

extern "C" CoreEngineHandler* GetCoreEngineHandler(tagExitParamStruct* exit, int kind) {
  if (!gInitialized.load() || !InfoOf(exit)) return nullptr;
  try {
    return HandlerFor(exit, kind);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void ValidateXMLInput(tagExitParamStruct* exit) {
  CardCall(exit, [exit] { static_cast<CoreEngineXSDHandler*>(HandlerFor(exit, 0))->validateInput(); });
}

extern "C" void VerifyXMLInput(void) {}

extern "C" void HandleItemData(tagExitParamStruct* exit) {
  CardCall(exit, [exit] { static_cast<CoreEngineXSDHandler*>(HandlerFor(exit, 0))->handleItemData(); });
}

extern "C" void HandleGroupStart(tagExitParamStruct* exit) {
  CardCall(exit, [exit] { static_cast<CoreEngineXSDHandler*>(HandlerFor(exit, 0))->handleGroupStart(); });
}

extern "C" int HandleGroupEnd(tagExitParamStruct* exit) {
  int kind = 0;
  CardCall(exit, [exit, &kind] { kind = static_cast<CoreEngineXSDHandler*>(HandlerFor(exit, 0))->handleGroupEnd(); });
  return kind;
}

extern "C" void GetXmlSyntax(tagExitParamStruct* exit) {
  CardCall(exit, [exit] { static_cast<CoreEngineXSDHandler*>(HandlerFor(exit, 0))->getXmlSyntax(); });
}

extern "C" int TerminateMap(tagExitParamStruct* exit) { return TerminateInstance(exit, "Map Termination failure ..."); }

extern "C" int HandleXMLFreeInstance(tagExitParamStruct* exit) {
  return TerminateInstance(exit, "Instance Termination failure ...");
}

extern "C" int ValidateXDSInput(tagExitParamStruct* exit) {
  int rc = -1;
  if (!exit) return rc;
  if (!gInitialized.load()) {
    WriteStatus(exit, CODE_LIBRARY_INIT);
    return CODE_LIBRARY_INIT;
  }
  CardCall(exit, [exit, &rc] {
    auto* h = static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1));
    ModuleLockHold hold;  // for the whole traversal; its events re-enter it on this thread
    const char* outer = gTraversalThread.exchange(&tThreadMark);
    int traversal = -1;
    try {
      traversal = h->traverseInput();
    } catch (...) {
      gTraversalThread.store(outer);
      throw;
    }
    gTraversalThread.store(outer);
    rc = hold.release();
    // A service that failed (or none bound) has not delivered its document: the card must not pass.
    if (traversal != 0) rc = -1;
  });
  return rc;
}

extern "C" int InitiateInputTraversal(tagExitParamStruct* exit, tagExternalDataServiceHandler* service) {
  int rc = -1;
  CardCall(exit, [exit, service, &rc] { rc = static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1))->initialize(service); });
  return exit && !gInitialized.load() ? CODE_LIBRARY_INIT : rc;
}

extern "C" int StartDocument(tagExitParamStruct* exit) {
  int rc = -1;
  if (!OnTraversalThread()) return rc;
  CardCall(exit, [exit, &rc] { rc = static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1))->startDocument(); });
  return rc;
}

extern "C" void EndDocument(tagExitParamStruct* exit) {
  if (!OnTraversalThread()) return;
  CardCall(exit, [exit] { static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1))->endDocument(); });
}

extern "C" int StartElement(tagExitParamStruct* exit, const char* name, const char* namespaceUri) {
  int rc = -1;
  if (!OnTraversalThread()) return rc;
  CardCall(exit, [&] { rc = static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1))->startElement(name, namespaceUri); });
  return rc;
}

extern "C" int EndElement(tagExitParamStruct* exit, const char* name, const char* namespaceUri) {
  int rc = -1;
  if (!OnTraversalThread()) return rc;
  CardCall(exit, [&] { rc = static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1))->endElement(name, namespaceUri); });
  return rc;
}

extern "C" int DocCharacters(tagExitParamStruct* exit, const char* data, int length) {
  int rc = -1;
  if (!OnTraversalThread()) return rc;
  CardCall(exit, [&] { rc = static_cast<CoreEngineInputHandler*>(HandlerFor(exit, 1))->docCharacters(data, length); });
  return rc;
}

extern "C" int InitiateOutputTraversal(tagExitParamStruct* exit, tagExternalDataServiceHandler* service) {
  int rc = -1;
  if (exit && !gInitialized.load()) {
    WriteStatus(exit, CODE_LIBRARY_INIT);
    return CODE_LIBRARY_INIT;
  }
  CardCall(exit, [&] {
    auto* h = static_cast<CoreEngineOutputHandler*>(HandlerFor(exit, 2));
    h->initialize(service);
    ModuleLockHold hold;
    rc = h->traverseOutput();
  });
  return rc;
}
