// The XML parser module loaded by name from the build's library folder, as the launcher loads it,
// with its exported procedures resolved by name.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "xmlmodule/exported_procedures.h"

namespace lvx::testing {

class XmlModule {
 public:
  XmlModule() {
    const std::string path = std::string(LVX_LIB_DIR) + "/liblumoxmlparser.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
#define LVX_BIND(name) name = Bind<decltype(&::name)>(#name)
    LVX_BIND(InitiateLibrary);
    LVX_BIND(TerminateLibrary);
    LVX_BIND(GetCoreEngineHandler);
    LVX_BIND(ValidateXMLInput);
    LVX_BIND(HandleItemData);
    LVX_BIND(HandleGroupStart);
    LVX_BIND(HandleGroupEnd);
    LVX_BIND(GetXmlSyntax);
    LVX_BIND(TerminateMap);
    LVX_BIND(HandleXMLFreeInstance);
    LVX_BIND(ValidateXDSInput);
    LVX_BIND(InitiateInputTraversal);
    LVX_BIND(StartDocument);
    LVX_BIND(EndDocument);
    LVX_BIND(StartElement);
    LVX_BIND(EndElement);
    LVX_BIND(DocCharacters);
    LVX_BIND(InitiateOutputTraversal);
    LVX_BIND(TypeToByteArray);
#undef LVX_BIND
    TypeFromByteArray = Bind<decltype(&::TypeFromByteArray)>("_Z17TypeFromByteArrayPKDsPhth");
  }
  ~XmlModule() { dlclose(handle_); }
  XmlModule(const XmlModule&) = delete;
  XmlModule& operator=(const XmlModule&) = delete;

  // The card rows of the parser exit as the launcher binds them (the block's context holds the
  // row): 1 validates an input card, 2 to 4 write an output card's items and groups, 5 ends the
  // map. False for any other row, which the caller serves or refuses.
  bool RunCardRow(tagExitParamStruct* b) {
    switch (*static_cast<const uint16_t*>(b->pContext)) {
      case 1: ValidateXMLInput(b); return true;
      case 2: HandleItemData(b); return true;
      case 3: HandleGroupStart(b); return true;
      case 4: HandleGroupEnd(b); return true;
      case 5: TerminateMap(b); return true;
      default: return false;
    }
  }

  decltype(&::InitiateLibrary) InitiateLibrary;
  decltype(&::TerminateLibrary) TerminateLibrary;
  decltype(&::GetCoreEngineHandler) GetCoreEngineHandler;
  decltype(&::ValidateXMLInput) ValidateXMLInput;
  decltype(&::HandleItemData) HandleItemData;
  decltype(&::HandleGroupStart) HandleGroupStart;
  decltype(&::HandleGroupEnd) HandleGroupEnd;
  decltype(&::GetXmlSyntax) GetXmlSyntax;
  decltype(&::TerminateMap) TerminateMap;
  decltype(&::HandleXMLFreeInstance) HandleXMLFreeInstance;
  decltype(&::ValidateXDSInput) ValidateXDSInput;
  decltype(&::InitiateInputTraversal) InitiateInputTraversal;
  decltype(&::StartDocument) StartDocument;
  decltype(&::EndDocument) EndDocument;
  decltype(&::StartElement) StartElement;
  decltype(&::EndElement) EndElement;
  decltype(&::DocCharacters) DocCharacters;
  decltype(&::InitiateOutputTraversal) InitiateOutputTraversal;
  decltype(&::TypeToByteArray) TypeToByteArray;
  decltype(&::TypeFromByteArray) TypeFromByteArray;

 private:
  template <class F>
  F Bind(const char* name) {
    void* p = dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("liblumoxmlparser.so lacks ") + name);
    return reinterpret_cast<F>(p);
  }
  void* handle_;
};

// The parser exit of a test whose map's XML cards all go to one module: the card rows to it,
// every other row refused. The test sets the module before the engine runs.
inline XmlModule* gCardRowsModule = nullptr;
inline int CardRowsExit(void*, uint16_t code, char*, char*, tagExitParamStruct* b) {
  if (code != 8) return 0;
  if (gCardRowsModule == nullptr || !gCardRowsModule->RunCardRow(b)) b->lRC = -1;
  return b->lRC >= 0 ? 1 : 0;
}

}  // namespace lvx::testing
