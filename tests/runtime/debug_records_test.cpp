// Debug records: exact text, size limit, refusal, locking across threads and processes; the
// diagnostic files; console paging.
#include <gtest/gtest.h>

#include <pthread.h>
#include <regex>
#include <string>
#include <vector>

#include "rt_test_util.h"
#include "runtime/console.h"
#include "runtime/debug_records.h"
#include "runtime/file_modes.h"
#include "runtime/env_settings.h"
#include "runtime/process_semaphores.h"
#include "runtime/thread_data.h"

namespace {

// Debugging on in a private temporary directory, with semaphore 712 of that directory.
class DebugFile : public ::testing::Test {
  protected:
    // The order counts. The temporary directory must be set before the semaphore and the file are
    // created, since both belong to it, and gnGalvDoDebug must be 1 before fnOpenDebug, which
    // otherwise returns 0 without opening anything. The limit of 10000000 bytes keeps the file
    // from being emptied unless a test lowers it.
    void SetUp() override
    {
        snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp_.path().c_str());
        gpidNo = (int)getpid();
        gnGalvDoDebug = 1;
        glMaxDebugFileSize = 10000000;
        ASSERT_EQ(0, initProcCriticalSection(712, &gnDebugSemID));
        ghGalvDebugInfo = fnOpenDebug("/ioDebug_test.log");
        ASSERT_GT(ghGalvDebugInfo, 0);
        path_ = tmp_.file("ioDebug_test.log");
    }
    // Debugging is switched off last: with gnGalvDoDebug at 0, fnCloseDebug leaves the descriptor
    // as it is and the file would stay open.
    void TearDown() override
    {
        fnCloseDebug(&ghGalvDebugInfo);
        deleteProcCriticalSection(&gnDebugSemID);
        gnDebugSemID = -1;
        gnGalvDoDebug = 0;
    }
    std::string content() const { return rt::readFile(path_); }

    rt::TempDir tmp_;
    std::string path_;
};

// Gives the number a record of this thread should show: the first word of the thread's data block,
// or 0 when the key or the block is not there.
std::string apiRefOfThisThread()
{
    uint32_t *block = nullptr;
    if (gnInitTsdIsDone && threadGetSpecificData(&block) == 0)
        return std::to_string(*block);
    return "0";
}

// Pattern for the two lines that open a record. It has no anchors, so tests can add the rest of
// the record, match it whole or search for it repeatedly.
const char *kHead = "PROCESS_ID: [0-9]+, API_REF: [0-9]+\n\tDate/Time: "
                    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]{4}\n";

TEST_F(DebugFile, RecordWithMessageOnly)
{
    // Creates this thread's data, from which both the record and apiRefOfThisThread take the
    // reference.
    ASSERT_EQ(0, initThreadSpecificData(&gpnTsd));
    ASSERT_EQ(0, fnDoDebug("unit.cpp", 42, 0, "Info - something happened.", nullptr, 1));
    std::string text = content();
    std::string head = "PROCESS_ID: " + std::to_string(getpid()) + ", API_REF: " + apiRefOfThisThread() + "\n";
    EXPECT_EQ(0u, text.find(head)) << text;
    // With error number 0 and no extra text the message stands in brackets after "info:".
    // regex_match covers the whole file, so a second record or a stray byte would fail.
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kHead) +
                                                  "FILE: unit.cpp, line: 42\n"
                                                  "  info: \\[Info - something happened.\\]\n\n")))
        << text;
}

TEST_F(DebugFile, RecordWithErrorNumberAndExtra)
{
    // A non-zero error number adds itself to the FILE line and a line with its system text. The
    // extra text then follows the message in brackets of its own.
    ASSERT_EQ(0, fnDoDebug("a.cpp", 7, 2, "Error - open(): ", "/no/such", 1));
    std::string text = content();
    std::string tail = std::string("FILE: a.cpp, line: 7, error: 2\n  msg : [") + strerror(2) +
                       "]\n  Error - open(): [/no/such]\n\n";
    // Guards the subtraction below, which would wrap round if the file were shorter than the
    // expected tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("^") + kHead)));
}

// An empty message without extra text gets neither an info line nor the blank line that closes the
// other records.
TEST_F(DebugFile, EmptyMessageWithoutExtraEndsAfterTheFileLine)
{
    ASSERT_EQ(0, fnDoDebug("b.cpp", 9, 0, "", nullptr, 1));
    std::string text = content();
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kHead) + "FILE: b.cpp, line: 9\n"))) << text;
}

TEST_F(DebugFile, LongExtraIsShortenedToItsEnd)
{
    std::string message(20, 'm');
    std::string extra;
    for (int i = 0; i < 5000; ++i)
        extra += (char)('a' + i % 26);
    ASSERT_EQ(0, fnDoDebug("c.cpp", 1, 0, message.c_str(), extra.c_str(), 1));
    std::string text = content();
    size_t start = text.find("  " + message);
    ASSERT_NE(std::string::npos, start);
    std::string line = text.substr(start);
    // The sum is 2 blanks, 20 for the message, 1 bracket, 4 for "... ", 993 kept characters and 3
    // for the bracket and two newlines: 1023. The beginning of the extra text is dropped, so its
    // last 993 of 5000 characters remain.
    EXPECT_EQ(1023u, line.size());
    EXPECT_EQ("  " + message + "[... " + extra.substr(5000 - 993) + "]\n\n", line);
}

TEST_F(DebugFile, ExtraThatFitsIsWrittenWhole)
{
    std::string message(20, 'm');
    std::string extra(994, 'e'); // exactly the room left by a 20-character message
    ASSERT_EQ(0, fnDoDebug("c.cpp", 1, 0, message.c_str(), extra.c_str(), 1));
    std::string text = content();
    // The line comes to 2 + 20 + 1 + 994 + 3 = 1020 characters and carries no "... " mark.
    EXPECT_NE(std::string::npos, text.find("  " + message + "[" + extra + "]\n\n"));
}

TEST_F(DebugFile, FileOverTheLimitIsEmptiedFirst)
{
    glMaxDebugFileSize = 2048;
    // One byte over the limit of 2048 is enough to empty the file before the record is written.
    rt::writeFile(path_, std::string(2049, 'o'));
    ASSERT_EQ(0, fnDoDebug("d.cpp", 1, 0, "after", nullptr, 1));
    std::string text = content();
    EXPECT_EQ(0u, text.find("PROCESS_ID: "));
    // The search is for three letters o in a row, which the old filler has and the new record does
    // not.
    EXPECT_EQ(std::string::npos, text.find('o' + std::string("oo")));
}

TEST_F(DebugFile, FileAtTheLimitIsKept)
{
    glMaxDebugFileSize = 2048;
    rt::writeFile(path_, std::string(2048, 'o'));
    ASSERT_EQ(0, fnDoDebug("d.cpp", 1, 0, "after", nullptr, 1));
    std::string text = content();
    EXPECT_EQ(std::string(2048, 'o'), text.substr(0, 2048));
    // The size is checked before writing, so a file of exactly 2048 bytes keeps its content and
    // the record starts at offset 2048, taking the file past the limit.
    EXPECT_EQ(2048u, text.find("PROCESS_ID: "));
}

// Of the kinds tried in these tests only 1 is written; 0, 2, 3 and 4 return -1 and leave the file
// empty.
TEST_F(DebugFile, KindsTwoAndThreeAndUnknownKindsAreRefused)
{
    EXPECT_EQ(-1, fnDoDebug("e.cpp", 1, 0, "x", nullptr, 2));
    EXPECT_EQ(-1, fnDoDebug("e.cpp", 1, 0, "x", nullptr, 3));
    EXPECT_EQ(-1, fnDoDebug("e.cpp", 1, 0, "x", nullptr, 0));
    EXPECT_EQ(-1, fnDoDebug("e.cpp", 1, 0, "x", nullptr, 4));
    EXPECT_EQ("", content());
}

TEST_F(DebugFile, RecordIsDroppedWithoutItsSemaphore)
{
    // The real id has to be put back, both for the record that follows and for TearDown, which
    // deletes the set through this variable.
    int saved = gnDebugSemID;
    gnDebugSemID = -1;
    EXPECT_EQ(-1, fnDoDebug("f.cpp", 1, 0, "x", nullptr, 1));
    gnDebugSemID = saved;
    EXPECT_EQ("", content());
    // The section was released again: the next record goes through.
    EXPECT_EQ(0, fnDoDebug("f.cpp", 2, 0, "y", nullptr, 1));
}

TEST_F(DebugFile, ThreadWithoutBlockShowsApiRefZero)
{
    ASSERT_EQ(0, initThreadSpecificData(&gpnTsd)); // the key exists; the new thread has no block
    pthread_t t;
    pthread_create(
        &t, nullptr, [](void *) -> void * {
            fnDoDebug("g.cpp", 3, 0, "from a bare thread", nullptr, 1);
            return nullptr;
        },
        nullptr);
    pthread_join(t, nullptr);
    // Without a block the record is still written, with 0 as its reference, rather than dropped.
    EXPECT_NE(std::string::npos, content().find(", API_REF: 0\n"));
}

// Records of several threads in two processes never interleave.
TEST_F(DebugFile, RecordsOfThreadsAndProcessesStayWhole)
{
    constexpr int kThreads = 4, kRecords = 200;
    // This lambda captures nothing because pthread_create needs a plain function pointer. It can
    // still use kRecords, a compile-time constant.
    auto writer = [](void *) -> void * {
        for (int i = 0; i < kRecords; ++i)
            fnDoDebug("h.cpp", i, 0, "concurrent record", "extra text that makes the record longer", 1);
        return nullptr;
    };
    auto writeMany = [&]() {
        std::vector<pthread_t> threads(kThreads);
        for (auto &t : threads)
            pthread_create(&t, nullptr, writer, nullptr);
        for (auto &t : threads)
            pthread_join(t, nullptr);
    };
    // Forking before the threads start leaves the child with a single thread and the same open
    // file, so the two processes compete from here on.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child shares the descriptor's file and the semaphore set of this directory.
        writeMany();
        // _exit skips the fixture's TearDown, which would delete the semaphore set while the
        // parent still relies on it.
        _exit(0);
    }
    writeMany();
    int status = 0;
    // The child must be finished before the file is read, or the count below would miss its last
    // records.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string text = content();
    std::regex record(std::string(kHead) + "FILE: h.cpp, line: [0-9]+\n"
                                           "  concurrent record\\[extra text that makes the record longer\\]\n\n");
    size_t count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
        ++count;
    // Two processes with 4 threads of 200 records each make 1600.
    EXPECT_EQ((size_t)(2 * kThreads * kRecords), count);
    // Counting alone could overlook fragments between whole records. Removing the matches must
    // leave an empty text.
    std::string rest = std::regex_replace(text, record, "");
    EXPECT_EQ("", rest);
}

TEST(DebugOff, NothingIsWrittenOrOpened)
{
    rt::TempDir tmp;
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp.path().c_str());
                  gnGalvDoDebug = 0;
                  // With debugging off the result is 0, not -1: skipping the record counts as
                  // success.
                  CHILD_CHECK(fnDoDebug("x.cpp", 1, 0, "x", nullptr, 1) == 0);
                  CHILD_CHECK(fnOpenDebug("/ioDebug_off.log") == 0);
                  CHILD_CHECK(!rt::exists(tmp.file("ioDebug_off.log")));
                  int fd = 77;
                  // The odd value 77 shows that closing neither touches the descriptor nor resets
                  // it to -1 while debugging is off.
                  CHILD_CHECK(fnCloseDebug(&fd) == 0 && fd == 77);
                  return 0;
              }));
}

TEST(DiagnosticFiles, OpenedInTheTmpDirUnderTheUmaskAndNoLinks)
{
    rt::TempDir tmp, home;
    // The test changes the umask and several global settings, so it runs in a child process where
    // they end with it.
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp.path().c_str());
                  snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.path().c_str());
                  umask(022);
                  gnGalvDoDebug = 1;
                  gnGalvDoFileLocks = 1;
                  int fd = fnOpenDebug("/ioDebug_1.log");
                  CHILD_CHECK(fd > 0);
                  struct stat st;
                  // A debug log is the launcher's own: the umask applies to it.
                  CHILD_CHECK(stat(tmp.file("ioDebug_1.log").c_str(), &st) == 0 && (st.st_mode & 0777) == 0644);
                  // umask returns the old mask while setting the new one, so this reads the value
                  // without changing it.
                  CHILD_CHECK(umask(022) == 022); // restored
                  fnCloseDebug(&fd);
                  CHILD_CHECK(fd == -1);

                  // Existing content is neither truncated nor overwritten at open.
                  rt::writeFile(tmp.file("keep.log"), "old");
                  fd = fnOpenDebug("/keep.log");
                  CHILD_CHECK(fd > 0);
                  CHILD_CHECK(rt::readFile(tmp.file("keep.log")) == "old");
                  fnCloseDebug(&fd);

                  // A symbolic link or a directory in the shared directory is never written: a
                  // debug or abort log goes to a fresh name of its own beside it, a bookkeeping
                  // file of the registry is refused.
                  rt::writeFile(home.file("target"), "t");
                  CHILD_CHECK(symlink(home.file("target").c_str(), tmp.file("link.log").c_str()) == 0);
                  fd = fnOpenDebug("/link.log");
                  // The byte goes through the returned descriptor; the target still reading "t"
                  // afterwards shows that the link was not followed.
                  CHILD_CHECK(fd > 0 && write(fd, "x", 1) == 1);
                  fnCloseDebug(&fd);
                  CHILD_CHECK(rt::readFile(home.file("target")) == "t");
                  CHILD_CHECK(mkdir(tmp.file(".galvShm").c_str(), 0700) == 0);
                  // A registry file has no fallback name, so a directory in its place makes the
                  // open fail.
                  CHILD_CHECK(fnOpenShmFile("/.galvShm") == -1);
                  CHILD_CHECK(symlink(home.file("target").c_str(), tmp.file("lvxAbort.log").c_str()) == 0);
                  CHILD_CHECK(fnOpenAbortLog() == 0 && ghGalvAbortLog > 0);
                  fnCloseAbortLog();
                  unlink(tmp.file("lvxAbort.log").c_str());

                  // The registry's bookkeeping and the event file are this user's alone: 0600.
                  fd = fnOpenShmFile("/.galvPid");
                  CHILD_CHECK(fd > 0 && rt::exists(tmp.file(".galvPid")));
                  // The umask of 022 set above would let 0644 through, so 0600 has to come from
                  // the open itself.
                  CHILD_CHECK(stat(tmp.file(".galvPid").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
                  fnCloseShmFile(&fd);
                  CHILD_CHECK(fd == -1);

                  fd = fnOpenTxt("/events.txt");
                  // The event file goes to the home directory, unlike the logs and registry files,
                  // which go to the temporary one.
                  CHILD_CHECK(fd > 0 && rt::exists(home.file("events.txt")));
                  CHILD_CHECK(stat(home.file("events.txt").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
                  fnCloseTxt(&fd);
                  CHILD_CHECK(fd == -1);

                  // The second argument decides how the name is read: with 1 it is put behind the
                  // temporary directory, with 0 it is taken as a full path.
                  fd = fnOpenQivsDebug("/debug.log", 1);
                  CHILD_CHECK(fd > 0 && rt::exists(tmp.file("debug.log")));
                  fnCloseQivsDebug(&fd);
                  fd = fnOpenQivsDebug(home.file("maps.log").c_str(), 0);
                  CHILD_CHECK(fd > 0 && rt::exists(home.file("maps.log")));
                  fnCloseQivsDebug(&fd);

                  // An existing world-writable debug log is narrowed to the configured mode.
                  rt::writeFile(home.file("wide.log"), "x");
                  // chmod is not subject to the umask, so the file really starts with 0666 before
                  // the open narrows it.
                  chmod(home.file("wide.log").c_str(), 0666);
                  gdwLogFileMode = 0640;
                  fd = fnOpenQivsDebug(home.file("wide.log").c_str(), 0);
                  CHILD_CHECK(fd > 0 && stat(home.file("wide.log").c_str(), &st) == 0 && (st.st_mode & 0777) == 0640);
                  fnCloseQivsDebug(&fd);
                  gdwLogFileMode = 0666;

                  // Too long a path is refused.
                  CHILD_CHECK(fnOpenDebug(("/" + std::string(300, 'n')).c_str()) == -1);

                  // Without file locking the registry file is not needed: the result is 0, which
                  // is neither a descriptor nor the -1 of a failure, and no file appears.
                  gnGalvDoFileLocks = 0;
                  CHILD_CHECK(fnOpenShmFile("/.galvShm2") == 0);
                  CHILD_CHECK(!rt::exists(tmp.file(".galvShm2")));
                  return 0;
              }));
}

TEST(DiagnosticFiles, AbortLogEntryClosesTheLog)
{
    rt::TempDir tmp;
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", tmp.path().c_str());
                  CHILD_CHECK(fnOpenAbortLog() == 0 && ghGalvAbortLog > 0);
                  fnDoAbortLog("it broke");
                  CHILD_CHECK(ghGalvAbortLog == -1);
                  std::string text = rt::readFile(tmp.file("lvxAbort.log"));
                  // The entry is a 24-character time, its newline, the 8 characters of the text
                  // and two newlines, 35 bytes in total. That is why the text is expected at
                  // offset 25.
                  CHILD_CHECK(text.size() == 25 + 8 + 2);
                  CHILD_CHECK(text[24] == '\n' && text.substr(25) == "it broke\n\n");
                  fnDoAbortLog("ignored"); // closed: nothing happens
                  CHILD_CHECK(rt::readFile(tmp.file("lvxAbort.log")) == text);

                  snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", "/nonexistent/lvx-rt");
                  // A failed open leaves the handle at -1, the same value as a closed log.
                  CHILD_CHECK(fnOpenAbortLog() == -1 && ghGalvAbortLog == -1);
                  return 0;
              }));
}

TEST(Console, CtimeMsHasMicroseconds)
{
    char buf[33];
    ASSERT_EQ(0, ctimeMS(buf));
    // The usual 24 characters of a ctime text without its newline, plus a point and six digits,
    // make 31.
    EXPECT_EQ(31u, strlen(buf));
    EXPECT_TRUE(std::regex_match(
        buf, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]{4}")))
        << buf;
}

// Paging with a screen of 25 lines: a prompt after line 24 and then after every further 23.
TEST(Console, PagingPromptsEveryScreen)
{
    rt::TempDir tmp;
    std::string out = tmp.file("stderr.txt");
    std::string in = tmp.file("stdin.txt");
    // Ten newlines stand for presses of ENTER. Two are needed; the spare ones keep an extra prompt
    // from waiting at end of input, so it would show up in the count instead.
    rt::writeFile(in, std::string(10, '\n'));
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  // Console text is written to standard error, so descriptor 2 is what gets
                  // redirected to the file.
                  dup2(fd, 2);
                  close(fd);
                  CHILD_CHECK(freopen(in.c_str(), "r", stdin) != nullptr);
                  bScreenControl = 1;
                  InitPortStuff();
                  row = 0;
                  std::string text;
                  for (int i = 1; i <= 50; ++i)
                      text += "line " + std::to_string(i) + "\n";
                  text += "tail";
                  galv_printf(text.c_str());
                  return 0;
              }));
    std::string got = rt::readFile(out);
    // The prompt is wiped by returning to the line's start, writing 23 blanks over its 21
    // characters and returning once more.
    const std::string erase = "\r" + std::string(23, ' ') + "\r";
    const std::string prompt = "Hit ENTER to continue" + erase;
    EXPECT_NE(std::string::npos, got.find("line 24\n" + prompt + "line 25\n")) << got;
    EXPECT_NE(std::string::npos, got.find("line 47\n" + prompt + "line 48\n")) << got;
    size_t prompts = 0;
    for (size_t p = got.find("Hit ENTER"); p != std::string::npos; p = got.find("Hit ENTER", p + 1))
        ++prompts;
    EXPECT_EQ(2u, prompts);
    EXPECT_EQ("line 50\ntail", got.substr(got.size() - 12));
}

TEST(Console, WithoutPagingTextIsWrittenAsIs)
{
    rt::TempDir tmp;
    std::string out = tmp.file("stderr.txt");
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  dup2(fd, 2);
                  close(fd);
                  bScreenControl = 0;
                  std::string text;
                  for (int i = 0; i < 60; ++i)
                      text += "%s %d\n";
                  CHILD_CHECK(galv_printf(text.c_str()) == 0);
                  return 0;
              }));
    // The text has 60 lines of 6 characters, 360 in all. An equal size shows that "%s" and "%d"
    // were written as they stand and not taken as conversions.
    EXPECT_EQ(std::string(60 * 6, ' ').size(), rt::readFile(out).size());
    EXPECT_EQ(std::string::npos, rt::readFile(out).find("Hit ENTER"));
}

} // namespace
