/*
 * Checks how a library name is turned into a file and loaded, how symbols are found in it, and
 * what bad names give. The search depends on the LVX_LIB_DIR environment variable, which belongs
 * to the whole process, so the tests that rely on it set or clear it themselves.
 */
#include "platform/qpi/qpi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using ProbeFn = int (*)(int);

TEST(QpiLibrary, BareNameLoadsLibBesideThePlatformLibrary) {
    unsetenv("LVX_LIB_DIR");
    // A bare name gets "lib" before it and ".so" after it, giving liblvxqpiprobe.so.
    void* h = qpiLoadLibrary("lvxqpiprobe", 0, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<ProbeFn>(qpiGetProcAddress(h, "lvxQpiProbeAnswer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(20), 41);
    EXPECT_EQ(qpiGetProcAddress(h, "noSuchSymbol"), nullptr);
    EXPECT_EQ(qpiFreeLibrary(h), 0);
}

TEST(QpiLibrary, LibDirEnvironmentIsSearchedFirst) {
    char tmpl[] = "/tmp/qpilibXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    std::filesystem::copy_file(std::string(LVX_LIB_DIR) + "/liblvxqpiprobe.so", dir / "libqpicopy.so");
    unsetenv("LVX_LIB_DIR");
    // The copy cannot be found yet, which proves that the later success comes from the variable.
    EXPECT_EQ(qpiLoadLibrary("qpicopy", 0, 0, 0, 0), nullptr);
    setenv("LVX_LIB_DIR", tmpl, 1);
    void* h = qpiLoadLibrary("qpicopy", 0, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(qpiGetProcAddress(h, "lvxQpiProbeAnswer"), nullptr);
    // A path is used as it is; "x.so" is not prefixed.
    EXPECT_NE(qpiLoadLibrary((dir / "libqpicopy.so").c_str(), 0, 0, 0, 0), nullptr);
    EXPECT_NE(qpiLoadLibrary("libqpicopy.so", 0, 0, 0, 0), nullptr);
    // Cleared so that later tests do not search a removed directory.
    unsetenv("LVX_LIB_DIR");
    std::filesystem::remove_all(dir);
}

TEST(QpiLibrary, MissingLibraryGivesNull) {
    EXPECT_EQ(qpiLoadLibrary("lvxNoSuchLibraryAnywhere", 0, 0, 0, 0), nullptr);
    EXPECT_EQ(qpiLoadLibrary("", 0, 0, 0, 0), nullptr);
    EXPECT_EQ(qpiLoadLibrary(nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(qpiGetProcAddress(nullptr, "x"), nullptr);
}

}  // namespace
