/*
 * Checks a message bundle that is opened by name and asked for texts by key, reporting outcomes
 * through an error code. The fixture opens one handle before a test and closes it afterwards, so
 * tests built on it also check that opening and closing succeed. Lookups write into the caller's
 * buffer, with size carrying its capacity in and the text length out. The last test manages its
 * own handles because it changes the environment variable that decides where the bundle is found.
 */
#include "platform/bundle/message_bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class Bundle : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell would send the open to another directory.
        unsetenv("LVX_BUNDLE_DIR");
        // Starting at -1 makes the later check for 0 prove that the call wrote the code.
        int32_t err = -1;
        h = lumoICU_openResource("lumores", "lumores_dat", "", &err);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(err, 0);
    }
    void TearDown() override {
        int32_t err = -1;
        EXPECT_EQ(lumoICU_closeResource(h, &err), 0);
        EXPECT_EQ(err, 0);
    }
    LUMOICU_HANDLE h = nullptr;
};

TEST_F(Bundle, KeyGivesItsText) {
    char buf[200];
    int32_t size = sizeof buf, err = -1;
    char* text = lumoICU_getCharString(h, "PlatformBundleProbe", buf, &size, &err);
    EXPECT_EQ(text, buf);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(buf, "Bundle probe: %s has %d items, 100%% \"quoted\"");
    EXPECT_EQ(size, int32_t(strlen(buf)));

    size = sizeof buf;
    lumoICU_getCharString(h, "PlatformBundleUnicode", buf, &size, &err);
    EXPECT_EQ(err, 0);
    // The literal is split because a hex escape takes in all hex digits that follow, and the e
    // would join \x9f.
    EXPECT_STREQ(buf, "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen");
}

TEST_F(Bundle, MissingKeyGivesEmptyTextAndAnError) {
    char buf[50];
    memset(buf, 'x', sizeof buf);
    int32_t size = sizeof buf, err = 0;
    char* text = lumoICU_getCharString(h, "NoSuchKeyAnywhere", buf, &size, &err);
    EXPECT_EQ(text, buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(err, LUMOICU_E_NOT_FOUND);
    EXPECT_EQ(size, 0);
}

TEST_F(Bundle, LongTextIsCutWithinTheBufferWithoutSplittingACharacter) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    int32_t size = 10, err = 0;
    // Capacity 10 leaves nine characters and the terminator, "Bundle pr"; the untouched x at index
    // 10 shows that the real array size was not used.
    lumoICU_getCharString(h, "PlatformBundleProbe", buf, &size, &err);
    EXPECT_EQ(err, LUMOICU_E_TRUNCATED);
    EXPECT_STREQ(buf, "Bundle pr");
    EXPECT_EQ(buf[10], 'x');
    // "Gr" + u-umlaut (2 bytes): a cut after 3 bytes keeps only "Gr".
    size = 4;
    lumoICU_getCharString(h, "PlatformBundleUnicode", buf, &size, &err);
    EXPECT_STREQ(buf, "Gr");
}

TEST_F(Bundle, ConcurrentLookupsOnOneHandle) {
    std::vector<std::thread> threads;
    // One counter per thread, so the threads share no written element and need no lock.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                char buf[200];
                int32_t size = sizeof buf, err = 0;
                lumoICU_getCharString(h, (i & 1) ? "PlatformBundleProbe" : "NoSuchKey", buf, &size, &err);
                if ((i & 1) ? (err != 0 || strncmp(buf, "Bundle probe", 12) != 0) : (err == 0 || buf[0] != 0))
                    ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(BundleOpen, EnvironmentOverridesTheLocationAndMissingBundleFails) {
    char dir[] = "/tmp/lvxbundleXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("LVX_BUNDLE_DIR", dir, 1);
    int32_t err = 0;
    EXPECT_EQ(lumoICU_openResource("lumores", "lumores_dat", "", &err), nullptr);
    EXPECT_EQ(err, LUMOICU_E_NOT_FOUND);
    setenv("LVX_BUNDLE_DIR", (std::string(LVX_LIB_DIR) + "/lumores").c_str(), 1);
    // err still holds the not-found code here, so the 0 below shows that success resets it.
    LUMOICU_HANDLE h = lumoICU_openResource("lumores", "lumores_dat", "", &err);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(err, 0);
    lumoICU_closeResource(h, &err);
    unsetenv("LVX_BUNDLE_DIR");
    rmdir(dir);

    char buf[8] = "zz";
    int32_t size = sizeof buf;
    lumoICU_getCharString(nullptr, "PlatformBundleProbe", buf, &size, &err);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(err, 0);
    EXPECT_NE(lumoICU_closeResource(nullptr, &err), 0);
}

}  // namespace
