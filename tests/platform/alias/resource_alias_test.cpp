/*
 * Checks how @{name} references in a command line are replaced from an alias file, and how that
 * file is loaded, reloaded and freed. The fixture writes a small file and loads it into a table,
 * which most tests pass to ResolveCommandLineAlias along with an optional context. Each resolve
 * can give three things: the final text, a masked form for values that must not be shown, and a
 * changed kind. A failed resolve leaves the caller's text as it was, and a failed reload leaves
 * the old entries in force.
 */
#include "platform/alias/resource_alias.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class AliasTable : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lvxaliasXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/aliases.txt";
        // A leading star marks a value to be masked, and ":105" ties a kind to the alias. A
        // section in brackets limits the entries below it to one context, and [*] goes back to
        // entries that hold without a context, which is why outbox resolves with none.
        write("# resource aliases\n"
              "inbox = /data/in\n"
              "*dbpass = s3cret\n"
              "orders:105 = ORDERS.QUEUE\n"
              "[/home/lvx/systems/prod.gsl]\n"
              "inbox = /prod/in\n"
              "[test.gsl]\n"
              "inbox = /test/in\n"
              "[*]\n"
              "outbox=/data/out\n");
        // The odd start value shows that a successful load really writes 0 and does not just leave
        // the variable alone.
        uint16_t err = 99;
        table = LoadResourceNameAliases(file.c_str(), 1, &err, 0);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(err, 0);
    }
    void TearDown() override {
        uint16_t err = 9;
        FreeResourceAliasTable(table, &err);
        EXPECT_EQ(err, 0);
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    // Replaces the whole file and closes it within the statement, so a load right after it sees
    // the full text.
    void write(const std::string& text) { std::ofstream(file) << text; }

    std::string dir, file;
    RESALIASTABLE table = nullptr;
};

TEST_F(AliasTable, ResolvesInPlaceAndGivesTheMaskedForm) {
    char text[300] = "-U admin -P @{dbpass} -D @{inbox}/orders.txt";
    char masked[260];
    uint32_t msize = sizeof masked;
    uint16_t kind = 0, fail = 9;
    // Source and destination are the same buffer, so the result may be longer than the input as
    // long as it fits the size given.
    ASSERT_EQ(ResolveCommandLineAlias(table, nullptr, text, text, sizeof text, masked, &msize, &kind, &fail), 0);
    EXPECT_EQ(fail, 0);
    EXPECT_STREQ(text, "-U admin -P s3cret -D /data/in/orders.txt");
    // Eight asterisks stand for the six characters of the value, so the masked form does not give
    // away its length.
    EXPECT_STREQ(masked, "-U admin -P ******** -D /data/in/orders.txt");
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(msize, sizeof masked);  // read, not changed
}

TEST_F(AliasTable, NothingResolvedGivesEmptyMaskedAndSameText) {
    // A lone @, an unclosed reference and a name with a blank are ordinary text, not unknown
    // aliases, so the call succeeds.
    char text[100] = "/plain/path with @ and @{ and @{not valid} and 100%";
    std::string before = text;
    char masked[100] = "junk";
    uint32_t msize = sizeof masked;
    uint16_t kind = 7, fail = 9;
    ASSERT_EQ(ResolveCommandLineAlias(table, "prod.gsl", text, text, sizeof text, masked, &msize, &kind, &fail), 0);
    EXPECT_EQ(text, before);
    // An empty masked form tells the caller that nothing was replaced and the text can be used as
    // it is. The old "junk" must be wiped for that to hold.
    EXPECT_STREQ(masked, "");
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(fail, 0);
}

TEST_F(AliasTable, ContextEntriesWinAndMatchByPathOrBaseName) {
    struct {
        const char* context;
        const char* expect;
    } cases[] = {
        {nullptr, "/data/in/x"},
        {"/home/lvx/systems/prod.gsl", "/prod/in/x"},
        {"/elsewhere/test.gsl", "/test/in/x"},
        {"/elsewhere/prod.gsl", "/data/in/x"},  // full-path section needs the full path
    };
    // A section named by a bare file name matches that file in any directory, while one with a
    // path matches only the same path. A context without a section falls back to the general entry
    // /data/in.
    for (auto& c : cases) {
        char out[64];
        uint16_t fail = 9;
        // Masked form, its size and the kind are optional and may all be null.
        ASSERT_EQ(ResolveCommandLineAlias(table, c.context, "@{inbox}/x", out, sizeof out, nullptr, nullptr, nullptr,
                                          &fail),
                  0);
        EXPECT_STREQ(out, c.expect) << (c.context ? c.context : "(none)");
    }
}

TEST_F(AliasTable, AliasWithKindChangesTheKind) {
    char text[64] = "@{orders}";
    char masked[64];
    uint32_t msize = sizeof masked;
    uint16_t kind = 30, fail = 0;
    ASSERT_EQ(ResolveCommandLineAlias(table, nullptr, text, text, sizeof text, masked, &msize, &kind, &fail), 0);
    EXPECT_STREQ(text, "ORDERS.QUEUE");
    // The kind given with the alias overrides the 30 passed in; aliases without a kind leave the
    // caller's value alone.
    EXPECT_EQ(kind, 105);
}

TEST_F(AliasTable, UnknownAliasFailsAndLeavesTheText) {
    char text[64] = "@{inbox}/@{nosuch}";
    char masked[64] = "junk";
    uint32_t msize = sizeof masked;
    uint16_t kind = 0, fail = 0;
    EXPECT_EQ(ResolveCommandLineAlias(table, nullptr, text, text, sizeof text, masked, &msize, &kind, &fail),
              RESALIAS_E_UNKNOWN);
    EXPECT_EQ(fail, RESALIAS_E_UNKNOWN);
    // The known inbox is not replaced either: one unknown name fails the whole call, so no
    // half-resolved text is left behind.
    EXPECT_STREQ(text, "@{inbox}/@{nosuch}");
    EXPECT_STREQ(masked, "");
}

TEST_F(AliasTable, ResultThatDoesNotFitFailsWithoutOverrun) {
    // "@{inbox}" (8 chars) becomes "/data/in" (8) + "/abc": 12 characters need 13 bytes.
    char buf[32];
    memset(buf, 'G', sizeof buf);
    strcpy(buf, "@{inbox}/abc");
    uint16_t fail = 0;
    // The size is one byte short, so the call must fail before it writes over its own source; the
    // retry with 13 works on the same untouched text.
    EXPECT_EQ(ResolveCommandLineAlias(table, nullptr, buf, buf, 12, nullptr, nullptr, nullptr, &fail),
              RESALIAS_E_TOOLONG);
    EXPECT_EQ(fail, RESALIAS_E_TOOLONG);
    EXPECT_STREQ(buf, "@{inbox}/abc");
    // Index 12 is the last byte the 13-byte result may use, so the filler just after it must
    // survive.
    EXPECT_EQ(buf[13], 'G');
    EXPECT_EQ(ResolveCommandLineAlias(table, nullptr, buf, buf, 13, nullptr, nullptr, nullptr, &fail), 0);
    EXPECT_STREQ(buf, "/data/in/abc");

    // The masked form has its own capacity.
    char text[64] = "@{dbpass}";
    char masked[8];
    memset(masked, 'G', sizeof masked);
    uint32_t msize = 8;  // "********" needs 9
    EXPECT_EQ(ResolveCommandLineAlias(table, nullptr, text, text, sizeof text, masked, &msize, nullptr, &fail),
              RESALIAS_E_TOOLONG);
    // The text had room enough, but a masked form that does not fit fails the whole call. Only its
    // first byte is written, as an empty string.
    EXPECT_STREQ(text, "@{dbpass}");
    EXPECT_EQ(masked[0], '\0');
    EXPECT_EQ(masked[1], 'G');
}

TEST_F(AliasTable, UpdateReloadsAndKeepsOldContentOnABadFile) {
    write("inbox=/new/in\n");
    uint16_t err = 9;
    // A null path reloads the file the table was first loaded from.
    EXPECT_EQ(UpdateResourceAliasTable(table, nullptr, &err), 0);
    EXPECT_EQ(err, 0);
    char out[64];
    uint16_t fail = 0;
    ResolveCommandLineAlias(table, nullptr, "@{inbox}", out, sizeof out, nullptr, nullptr, nullptr, &fail);
    EXPECT_STREQ(out, "/new/in");
    // A reload replaces the entries and does not merge them, so outbox, missing from the new file,
    // is now unknown.
    EXPECT_NE(ResolveCommandLineAlias(table, nullptr, "@{outbox}", out, sizeof out, nullptr, nullptr, nullptr, &fail),
              0);

    write("this line has no equals sign\n");
    EXPECT_EQ(UpdateResourceAliasTable(table, file.c_str(), &err), RESALIAS_E_SYNTAX);
    ResolveCommandLineAlias(table, nullptr, "@{inbox}", out, sizeof out, nullptr, nullptr, nullptr, &fail);
    // The faulty file was rejected as a whole and did not disturb the entries in use.
    EXPECT_STREQ(out, "/new/in");
}

// The file itself does not change, so every reload gives the same entries. Any failure or other
// text would mean that a resolve saw the table half replaced.
TEST_F(AliasTable, ResolvingRunsWhileTheTableIsReloaded) {
    std::thread reloader([&] {
        for (int i = 0; i < 200; ++i) {
            uint16_t err;
            UpdateResourceAliasTable(table, nullptr, &err);
        }
    });
    int bad = 0;
    for (int i = 0; i < 2000; ++i) {
        char out[64];
        uint16_t fail = 0;
        if (ResolveCommandLineAlias(table, nullptr, "@{outbox}/f", out, sizeof out, nullptr, nullptr, nullptr,
                                    &fail) != 0 ||
            strcmp(out, "/data/out/f") != 0)
            ++bad;
    }
    // The thread uses the table, so it has to end before TearDown frees it. Misses are only
    // counted in the loop, so no check can leave the test while the thread still runs.
    reloader.join();
    EXPECT_EQ(bad, 0);
}

TEST(AliasLoad, MissingOrMalformedFileGivesNoTable) {
    uint16_t err = 0;
    EXPECT_EQ(LoadResourceNameAliases("/nonexistent/aliases.txt", 1, &err, 0), nullptr);
    EXPECT_EQ(err, RESALIAS_E_OPEN);
    char tmpl[] = "/tmp/lvxaliasbadXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string f = std::string(tmpl) + "/a.txt";
    // One fault each: a blank in the name, a section that is not closed, a kind that is not a
    // number, and a line without an equals sign.
    for (const char* text : {"bad name=x\n", "[unclosed\n", "x:abc=1\n", "noequals\n"}) {
        std::ofstream(f) << text;
        // Cleared on each pass so that the code from the previous text cannot pass for this one.
        err = 0;
        EXPECT_EQ(LoadResourceNameAliases(f.c_str(), 3, &err, 1), nullptr) << text;
        EXPECT_EQ(err, RESALIAS_E_SYNTAX) << text;
    }
    unlink(f.c_str());
    rmdir(tmpl);
    uint16_t fail = 0;
    char out[8];
    // A null table is an error even for a text that has no alias in it.
    EXPECT_NE(ResolveCommandLineAlias(nullptr, nullptr, "x", out, sizeof out, nullptr, nullptr, nullptr, &fail), 0);
}

}  // namespace
