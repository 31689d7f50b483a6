/*
 * Checks the table of adapter kinds, looked up by number, item, name and condition, and then runs
 * functions from the library that the table names. The table is shared by the whole process and is
 * filled from the environment when loaded, so a change to LVX_HOME_DIR counts only after
 * AdptTestReloadTable. The base fixture therefore reloads before and after each test. The library
 * tests build on it: they take the library name from the catalogue, open it, and hand each
 * function one parameter block, whose lRC gives the outcome.
 */
#include "platform/adapters/adapter_catalogue.h"

#include <lvx/exit_param.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string item(int type, int it, size_t size = 128, int* errOut = nullptr) {
    char buf[256];
    int err = -1;
    int found = GetAdptString(buf, type, it, size, &err);
    if (errOut) *errOut = err;
    return found ? std::string(buf) : std::string("<none>");
}

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        // A home directory set in the caller's environment could add or replace rows, so the
        // variables go before the table is reloaded.
        unsetenv("LVX_HOME_DIR");
        unsetenv("GALV_HOME_DIR");
        AdptTestReloadTable();
    }
    void TearDown() override { AdptTestReloadTable(); }
};

TEST_F(Catalogue, ItemsOfTheBuiltInKinds) {
    struct {
        int type, item;
        const char* text;
    } rows[] = {
        {0, 0, "File"},       {0, 2, "FILE"},    {0, 5, "lvxfile"},  {0, 8, "<none>"},
        {5, 0, "Database"},   {6, 0, "Application"},
        {101, 0, "Local file"}, {101, 2, "LFILE"}, {101, 5, "lvxfile"}, {101, 8, "FileGet"}, {101, 9, "FilePut"},
        {102, 2, "HTTP"},     {102, 5, "<none>"}, {103, 2, "DIR"},
        {999, 0, "<none>"},   {0, 3, "<none>"},
    };
    for (auto& r : rows) EXPECT_EQ(item(r.type, r.item), r.text) << r.type << "/" << r.item;
    int err = 0;
    item(999, 0, 128, &err);
    EXPECT_EQ(err, ADPT_E_UNKNOWN);
    // A text that does not fit is not cut.
    EXPECT_EQ(item(5, 0, 8, &err), "<none>");
    EXPECT_EQ(err, ADPT_E_TOOLONG);
    // "Database" has 8 characters and needs 9 bytes with its terminator: size 8 fails as too long,
    // size 9 just fits.
    EXPECT_EQ(item(5, 0, 9), "Database");
}

TEST_F(Catalogue, NumbersFromNames) {
    EXPECT_EQ(GetAdptFromString("HTTP", 2), 102);
    EXPECT_EQ(GetAdptFromString("http", 2), 102);
    EXPECT_EQ(GetAdptFromString(" LFILE ", 2), 101);
    // Only the item asked for is searched. "Directory" is item 0 of kind 103, so looking for it
    // among the item 2 names finds nothing. No match gives 0, which is also the number of the file
    // kind.
    EXPECT_EQ(GetAdptFromString("Directory", 0), 103);
    EXPECT_EQ(GetAdptFromString("Directory", 2), 0);
    EXPECT_EQ(GetAdptFromString("NOPE", 2), 0);
    EXPECT_EQ(GetAdptFromString("", 2), 0);
    EXPECT_EQ(GetAdptFromString(nullptr, 2), 0);
}

TEST_F(Catalogue, ConditionsTable) {
    struct {
        int type, cond, expect;
    } rows[] = {
        {0, 6, 0}, {0, 7, 0}, {0, 8, 0}, {4, 6, 0}, {22, 6, 0}, {5, 6, 0},   {31, 6, 1},
        {101, 6, 0}, {101, 7, 0}, {102, 6, 1}, {102, 7, 0}, {103, 6, 1}, {103, 7, 1}, {103, 8, 1},
        {999, 6, 0}, {102, 99, 0},
    };
    // An unknown kind (999) and an unknown condition (99) both answer 0, not an error.
    for (auto& r : rows) EXPECT_EQ(AdptTestCondition(r.type, r.cond), r.expect) << r.type << "/" << r.cond;
}

TEST_F(Catalogue, HomeFileExtendsAndOverridesTheTable) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char home[] = "/tmp/lvxadptXXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    std::string config = std::string(home) + "/config";
    mkdir(config.c_str(), 0755);
    // The stream is a temporary that closes at the end of the statement, so the reload below reads
    // a complete file. The last two lines are malformed, one without fields and one with
    // conditions that are not numbers, and must be skipped without losing the good ones.
    std::ofstream(config + "/adapters.txt") << "# extra adapters\n"
                                               "150|Message queue|MQ|lvxmq|MqGet|MqPut|6,7\n"
                                               "102|Web|HTTP||||\n"
                                               "bad line\n"
                                               "151|Broken|BRK||||x,y\n";
    setenv("LVX_HOME_DIR", home, 1);
    AdptTestReloadTable();
    EXPECT_EQ(GetAdptFromString("mq", 2), 150);
    EXPECT_EQ(item(150, 9), "MqPut");
    EXPECT_EQ(AdptTestCondition(150, 7), 1);
    EXPECT_EQ(item(102, 0), "Web");
    // A line for a known kind replaces the built-in row whole. Its condition list is empty here,
    // so condition 6, which the built-in row answers with 1, is now 0.
    EXPECT_EQ(AdptTestCondition(102, 6), 0);
    EXPECT_EQ(GetAdptFromString("BRK", 2), 0);
    EXPECT_EQ(item(0, 5), "lvxfile");  // built-ins stay
    // The variable must be gone before TearDown reloads, or the table would be read with this home
    // again.
    unsetenv("LVX_HOME_DIR");
    unlink((config + "/adapters.txt").c_str());
    rmdir(config.c_str());
    rmdir(home);
}

class FileExitLibrary : public Catalogue {
protected:
    void SetUp() override {
        Catalogue::SetUp();
        char lib[64];
        int err;
        ASSERT_NE(GetAdptString(lib, 0, ADPT_ITEM_LIBRARY, sizeof lib, &err), 0);
        std::string path = std::string(LVX_LIB_DIR) + "/lib" + lib + ".so";
        // RTLD_NOW resolves the library's functions at load, so a missing one fails here with a
        // message and not in the middle of a test.
        handle = dlopen(path.c_str(), RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        char tmpl[] = "/tmp/lvxfileadptXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp stopped early, so the handle may still be
        // null. rmdir removes only an empty directory, so each test has to delete its own files.
        if (handle) dlclose(handle);
        rmdir(dir.c_str());
        Catalogue::TearDown();
    }
    // Gives null both when the catalogue has no such item and when the library lacks the symbol,
    // so tests check the result before calling.
    LvxExitFunction fn(int type, int it) {
        char name[64];
        int err;
        if (!GetAdptString(name, type, it, sizeof name, &err)) return nullptr;
        return reinterpret_cast<LvxExitFunction>(dlsym(handle, name));
    }
    // Zeroing leaves every option unset until a test sets it. The block only points to the command
    // text, so that text must outlive it.
    tagExitParamStruct block(char* command) {
        tagExitParamStruct b;
        memset(&b, 0, sizeof b);
        b.dwSize = LVX_EXIT_PARAM_SIZE;
        b.pszCommand = command;
        return b;
    }
    void* handle = nullptr;
    std::string dir;
};

TEST_F(FileExitLibrary, FileDeleteRemovesTheCardFile) {
    auto del = reinterpret_cast<LvxExitFunction>(dlsym(handle, "FileDelete"));
    ASSERT_NE(del, nullptr);
    std::string path = dir + "/in.txt";
    std::ofstream(path) << "data";
    tagExitParamStruct b = block(path.data());
    del(&b);
    EXPECT_EQ(b.lRC, 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The same block is used again with the file gone, and the result must still be 0. An empty
    // name, in contrast, gives a negative result.
    del(&b);  // already gone: not an error
    EXPECT_EQ(b.lRC, 0);
    char empty[] = "";
    b = block(empty);
    del(&b);
    EXPECT_LT(b.lRC, 0);
}

TEST_F(FileExitLibrary, LocalFileAdapterPutsAndGets) {
    LvxExitFunction put = fn(101, ADPT_ITEM_PUTFUNC), get = fn(101, ADPT_ITEM_GETFUNC);
    ASSERT_NE(put, nullptr);
    ASSERT_NE(get, nullptr);
    std::string path = dir + "/out.dat";
    char data[] = "hello";
    tagExitParamStruct b = block(path.data());
    b.pInData = data;
    b.dwInLen = 5;
    put(&b);
    ASSERT_EQ(b.lRC, 0);
    // The first put wrote 5 bytes. With append the second adds 5 more, so the get below must
    // return 10 bytes, "hellohello".
    b.wOnSuccess = 8;  // append
    put(&b);
    ASSERT_EQ(b.lRC, 0);

    tagExitParamStruct g = block(path.data());
    g.dwFetch = 1;
    get(&g);
    ASSERT_EQ(g.lRC, 0);
    ASSERT_EQ(g.dwOutLen, 10u);
    // The data comes with a length, so the string is built from dwOutLen and not from a
    // terminator. The buffer was allocated by the get function and is freed by the caller.
    EXPECT_EQ(std::string(static_cast<char*>(g.pOutData), g.dwOutLen), "hellohello");
    free(g.pOutData);
    unlink(path.c_str());

    tagExitParamStruct missing = block(path.data());
    get(&missing);
    // The file was just removed, so the get fails with a negative lRC and a message that names the
    // file.
    EXPECT_LT(missing.lRC, 0);
    EXPECT_NE(std::string(missing.szMessage).find("out.dat"), std::string::npos);
}

}  // namespace
