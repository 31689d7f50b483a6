/*
 * The tests write a small text file into a fresh temporary directory, open it through the profile
 * functions and check what the string and integer lookups give back; the last test checks opens
 * that must fail. The fixture owns the directory, the file and the handle. A test calls the
 * fixture's open() before it looks up values in the file, because str() and the direct calls share
 * that one handle. TearDown closes the handle before it removes the file and the directory.
 */
#include "platform/ini/ini_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lvxiniXXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl must be a writable array and holds
        // the real name only after this call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (h) myClosePrivateProfile(h);
        unlink(path.c_str());
        // rmdir removes only an empty directory, so the file has to go first.
        rmdir(dir.c_str());
    }
    LVXINI open(const std::string& text) {
        path = dir + "/lvx.ini";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for reading.
        std::ofstream(path) << text;
        char work[1024];
        h = myOpenPrivateProfile(path.c_str(), work, sizeof work);
        return h;
    }
    std::string str(const char* sec, const char* key, const char* def = "DEF", size_t size = 256) {
        char buf[512];
        // size may be at most 512, the room in buf.
        myGetPrivateProfileString(sec, key, def, buf, size, h);
        return buf;
    }
    std::string dir, path;
    LVXINI h = nullptr;
};

TEST_F(IniFileTest, LookupsIgnoreCaseAndAcceptBlanksInSectionNames) {
    ASSERT_NE(open("[Launcher]\nMaxThreads = 12\nLauncherLog=ewi=log.txt\n"
                   "[Resource Manager]\nDebug3=1\n  Indented = yes\n"
                   "[Connections Manager]\nLogError=1 ; inline comment\n"),
              nullptr);
    EXPECT_EQ(myGetPrivateProfileInt("Launcher", "MaxThreads", 80, h), 12);
    EXPECT_EQ(myGetPrivateProfileInt("LAUNCHER", "maxthreads", 80, h), 12);
    EXPECT_EQ(myGetPrivateProfileInt("resource manager", "DEBUG3", 0, h), 1);
    EXPECT_EQ(myGetPrivateProfileInt("Resource Manager", "Debug2", 0, h), 0);
    EXPECT_EQ(str("Resource Manager", "indented"), "yes");  // not a continuation of Debug3
    EXPECT_EQ(str("launcher", "LauncherLog"), "ewi=log.txt");
    EXPECT_EQ(myGetPrivateProfileInt("Connections Manager", "LogError", 0, h), 1);
}

TEST_F(IniFileTest, MissingSectionOrKeyGivesTheDefault) {
    ASSERT_NE(open("[Launcher]\nA=1\n"), nullptr);
    EXPECT_EQ(myGetPrivateProfileInt("Launcher", "B", -7, h), -7);
    EXPECT_EQ(myGetPrivateProfileInt("Q9File", "A", 5, h), 5);
    EXPECT_EQ(str("Launcher", "B", "fallback"), "fallback");
    EXPECT_EQ(str("Launcher", "B", nullptr), "");
    EXPECT_EQ(myGetPrivateProfileInt("Launcher", "A", 9, nullptr), 9);  // no file
}

TEST_F(IniFileTest, IntegersReadLikeAtoi) {
    ASSERT_NE(open("[S]\na=  42abc\nb=-3\nc=abc\nd=99999999999\n"), nullptr);
    EXPECT_EQ(myGetPrivateProfileInt("S", "a", 0, h), 42);
    EXPECT_EQ(myGetPrivateProfileInt("S", "b", 0, h), -3);
    // The key exists, so text without digits gives 0 and not the default 7.
    EXPECT_EQ(myGetPrivateProfileInt("S", "c", 7, h), 0);
    // 99999999999 does not fit an int and is held at the largest one.
    EXPECT_EQ(myGetPrivateProfileInt("S", "d", 0, h), 2147483647);
}

TEST_F(IniFileTest, TextIsCutToSizeMinusOne) {
    ASSERT_NE(open("[S]\nk=abcdefgh\n"), nullptr);
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    // Size 4 leaves room for three characters and the terminator; the count returned leaves the
    // terminator out.
    EXPECT_EQ(myGetPrivateProfileString("S", "k", "", buf, 4, h), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'Z');  // nothing written beyond size
    EXPECT_EQ(myGetPrivateProfileString("S", "k", "", buf, 1, h), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(myGetPrivateProfileString("S", "missing", "defaultlong", buf, 5, h), 4u);
    EXPECT_STREQ(buf, "defa");
}

TEST_F(IniFileTest, LongLinesKeepTheirValueAndSection) {
    // 6 + 400 + 9 = 415 characters, too long for the default size of str(), so the lookup passes
    // 512.
    std::string longPath = "/data/" + std::string(400, 'p') + "/file.txt";
    ASSERT_NE(open("[First]\nx=1\n[Second Part]\nPath = " + longPath + "\ny=2\n"), nullptr);
    EXPECT_EQ(str("second part", "path", "", 512), longPath);
    EXPECT_EQ(myGetPrivateProfileInt("Second Part", "y", 0, h), 2);
    EXPECT_EQ(str("First", "path", "none"), "none");
}

TEST_F(IniFileTest, UnreadableFileGivesZero) {
    EXPECT_EQ(myOpenPrivateProfile((dir + "/absent.ini").c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(myOpenPrivateProfile(nullptr, nullptr, 0), nullptr);
    myClosePrivateProfile(nullptr);
}

}  // namespace
