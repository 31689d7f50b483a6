// Shared set-up of the engine tests: a temporary directory, map files, reading files back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/engine/engine.h"
#include "tests/support/engine/test_io_table.h"

// Each test works in a new directory of its own, removed with its contents afterwards, so fixed
// names such as in.txt can't collide between tests.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/engtestXXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable data(); dir_ is set from the
    // result afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream f(Path(name), std::ios::binary);
    f << content;
  }
  // A missing file reads as an empty string, so tests that must tell the two apart use Exists.
  std::string ReadFile(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
  // Writes a map file and returns its path.
  std::string Map(const std::string& text, const std::string& name = "m.qmc") const {
    WriteFile(name, text);
    return Path(name);
  }
  GalvMap* Load(const std::string& path, lvx::testing::TestIoTable& io, LvxMapStatusProc status = nullptr,
                LvxGalvExitProc exitProc = nullptr) {
    uint16_t rc = 99;
    MapLoadOptions o{};
    o.hEngineAudit = -1;
    GalvMap* m = LoadGalvMap(path.c_str(), status, &o, io.table(), exitProc, &rc);
    // ASSERT can't be used in a function that returns a value, so callers must check the pointer
    // themselves.
    EXPECT_EQ(rc, 0);
    return m;
  }

  std::string dir_;
};
