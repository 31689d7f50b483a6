// An engine test whose maps' XML cards all go to the module loaded by name: the library is
// initiated for each test, and the parser exit CardRowsExit serves its card rows.
#pragma once

#include <gtest/gtest.h>

#include "tests/platform/engine/engine_fixture.h"
#include "tests/xmlmodule/module_loader.h"

class CardRowsEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
    lvx::testing::gCardRowsModule = &m;
  }
  void TearDown() override {
    lvx::testing::gCardRowsModule = nullptr;
    m.TerminateLibrary(nullptr);
    EngineTest::TearDown();
  }
  lvx::testing::XmlModule m;
};
