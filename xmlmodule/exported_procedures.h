// The procedures the module exports by plain name (and TypeFromByteArray under its C++ name).
// Card procedures take the card's exit block first; none lets an exception escape.
#pragma once

#include <cstdint>

#include <xercesc/util/XercesDefs.hpp>

#include "lvx/data_service_handler.h"
#include "lvx/exit_param.h"

#define CVL_EXPORT __attribute__((visibility("default")))

class CoreEngineHandler;

extern "C" {
CVL_EXPORT int InitiateLibrary(void* ignored);
CVL_EXPORT int TerminateLibrary(void* ignored);
CVL_EXPORT CoreEngineHandler* GetCoreEngineHandler(tagExitParamStruct* exit, int kind);
CVL_EXPORT void ValidateXMLInput(tagExitParamStruct* exit);
CVL_EXPORT void VerifyXMLInput(void);
CVL_EXPORT void HandleItemData(tagExitParamStruct* exit);
CVL_EXPORT void HandleGroupStart(tagExitParamStruct* exit);
CVL_EXPORT int HandleGroupEnd(tagExitParamStruct* exit);
CVL_EXPORT void GetXmlSyntax(tagExitParamStruct* exit);
CVL_EXPORT int TerminateMap(tagExitParamStruct* exit);
CVL_EXPORT int HandleXMLFreeInstance(tagExitParamStruct* exit);
CVL_EXPORT int ValidateXDSInput(tagExitParamStruct* exit);
CVL_EXPORT int InitiateInputTraversal(tagExitParamStruct* exit, tagExternalDataServiceHandler* service);
CVL_EXPORT int StartDocument(tagExitParamStruct* exit);
CVL_EXPORT void EndDocument(tagExitParamStruct* exit);
CVL_EXPORT int StartElement(tagExitParamStruct* exit, const char* name, const char* namespaceUri);
CVL_EXPORT int EndElement(tagExitParamStruct* exit, const char* name, const char* namespaceUri);
CVL_EXPORT int DocCharacters(tagExitParamStruct* exit, const char* data, int length);
CVL_EXPORT int InitiateOutputTraversal(tagExitParamStruct* exit, tagExternalDataServiceHandler* service);
CVL_EXPORT uint16_t TypeToByteArray(const XMLCh* text, uint8_t* out, unsigned size, int bigEndian);
}

// Exported under its C++ name for this argument list. Does nothing; returns 0.
CVL_EXPORT int TypeFromByteArray(const XMLCh* text, uint8_t* data, uint16_t size, uint8_t flag);

namespace cvl {
// True between a successful InitiateLibrary and TerminateLibrary.
bool LibraryInitialized();
}  // namespace cvl
