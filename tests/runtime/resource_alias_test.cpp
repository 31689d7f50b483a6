// Alias resolution with the table and context chosen from a run's I/O state.
#include <gtest/gtest.h>

#include <string>

#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/alias/resource_alias.h"
#include "rt_test_util.h"
#include "cardio/resource_alias.h"

namespace {

// Checks which alias table and which context a lookup uses. SetUp loads one table in which inbox
// has a general value and another under a system file section, then links the zeroed structures
// from io_ through run_ to args_ and publishes the table in the global mrah. Each test changes a
// few of those fields between lookups and compares the resolved path. TearDown clears mrah before
// freeing the table, so the global never points at freed memory.
class ResourceAlias : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rt::writeFile(tmp_.file("aliases.txt"), "inbox = /data/in\n"
                                                "[/sys/prod.gsl]\n"
                                                "inbox = /prod/in\n"
                                                "[*]\n");
        uint16_t err = 0;
        table_ = LoadResourceNameAliases(tmp_.file("aliases.txt").c_str(), 1, &err, 0);
        ASSERT_NE(nullptr, table_);
        memset(&io_, 0, sizeof io_);
        memset(&run_, 0, sizeof run_);
        memset(&args_, 0, sizeof args_);
        memset(&request_, 0, sizeof request_);
        io_.pRun = &run_;
        run_.pRunArgs = &args_;
        mrah = table_;
    }
    void TearDown() override
    {
        mrah = nullptr;
        uint16_t err = 0;
        FreeResourceAliasTable(table_, &err);
    }
    std::string resolve(const char *text)
    {
        char out[512];
        memset(out, 0, sizeof out);
        EXPECT_EQ(0, GetResourceAlias(text, out, &io_));
        return out;
    }
    rt::TempDir tmp_;
    RESALIASTABLE table_ = nullptr;
    IoState io_;
    MAPSTORUN run_;
    RunArguments args_;
    THREADPARAM request_;
    // Must equal the bracketed section name in aliases.txt; that match turns /data/in into
    // /prod/in.
    char systemFile_[32] = "/sys/prod.gsl";
};

TEST_F(ResourceAlias, LauncherRunUsesTheGlobalTableWithTheWatchContext)
{
    EXPECT_EQ("/data/in/a.txt", resolve("@{inbox}/a.txt")); // no run request: no context
    request_.pszSystemFile = systemFile_;
    run_.pRequest = &request_;
    EXPECT_EQ("/prod/in/a.txt", resolve("@{inbox}/a.txt"));
}

TEST_F(ResourceAlias, InProcessRunUsesItsOwnTable)
{
    // With the global table gone, a resolved alias can only come from the table in args_.
    mrah = nullptr;
    args_.bInProcess = 1;
    args_.pAliasTable = table_;
    args_.pAliasContext = systemFile_;
    EXPECT_EQ("/data/in", resolve("@{inbox}")); // not a launcher run: no context
    args_.bLauncher = 1;
    EXPECT_EQ("/prod/in", resolve("@{inbox}"));
}

TEST_F(ResourceAlias, UnknownAliasFailsAndNullTextIsRefused)
{
    char out[64];
    EXPECT_NE(0, GetResourceAlias("@{nosuch}", out, &io_));
    EXPECT_NE(0, GetResourceAlias(nullptr, out, &io_));
}

} // namespace
