// The real module behind the launcher's external-parser binding: the first card procedure starts
// the library once, the rows reach their procedures, TerminateMap ends an instance and
// TerminateLibrary the library. The launcher's own critical-section functions are in this
// process under the same names as the module's: a traversal whose events re-enter the module's
// lock on its own thread completes only because the module keeps to its own (re-entrant) lock.
#include <gtest/gtest.h>

#include "runtime/parser_binding.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/xml_card_fixture.h"
#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/cvl_map.h"
#include "xmlmodule/xml_kinds.h"

using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;

namespace {

XmlModule* gModule = nullptr;

int PushOnThisThread(tagExternalDataServiceHandler* block) {
  return gModule->StartDocument(block->exitParams) == 0 && gModule->StartElement(block->exitParams, "root", nullptr) == 0
             ? 0 : 1;
}

TEST(LauncherBinding, RowsReachTheRealModule) {
  setenv("LVX_LIB_DIR", LVX_LIB_DIR, 1);
  XmlCardFixture f(XmlCardFixture::Tree("type element Root xml=root members=A\ntype attribute A xml=a\n"), 1, 0);
  f.info()->itemType = 1;
  uint16_t row = 4;  // HandleGroupEnd: the binding starts the library first
  f.AttachPlatformMap();
  tagExitParamStruct* e = f.exit();
  e->pContext = &row;
  InvokeExternalParser(e);
  EXPECT_EQ(e->lRC, 0);
  ASSERT_NE(f.info()->currentHandler, nullptr);  // the module made the instance's map and handler

  XmlModule m;  // the same loaded module, for what the rows do not reach
  gModule = &m;
  auto* h = static_cast<CoreEngineHandler*>(f.info()->currentHandler);
  EXPECT_EQ(m.GetCoreEngineHandler(e, 0), h);
  tagExternalDataServiceHandler service{};
  service.traverseInputFn = &PushOnThisThread;
  EXPECT_EQ(m.InitiateInputTraversal(e, &service), 0);
  EXPECT_EQ(m.ValidateXDSInput(e), 0);

  row = 5;  // TerminateMap
  InvokeExternalParser(e);
  CoreEngineHandler* fresh = m.GetCoreEngineHandler(e, 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->fMap->fHandlers[1], nullptr);  // a new map: the input handler went with the old one

  row = 8;  // TerminateLibrary
  InvokeExternalParser(e);
  row = 4;
  e->lRC = 0;
  InvokeExternalParser(e);
  EXPECT_EQ(e->lRC, -4);  // the binding starts the library only once per process
  gModule = nullptr;
}

}  // namespace
