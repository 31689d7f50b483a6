// Environment settings: failure codes, fallbacks and limits, and the small text utilities.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <string>
#include <vector>

#include "rt_test_util.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"

namespace {

// One row of the table. vars holds only what differs from the standard setup, in which the other
// settings are cleared and the tmp and home directories exist.
struct EnvCase {
    const char *label;
    std::vector<std::pair<const char *, std::string>> vars; // value "<tmp>" / "<home>" are replaced
    // Expected result of galvEnvSetup; it also decides which of the next two fields are compared.
    int rc;
    int debug;
    int locks;
    // Compared in every row, including those where the setup fails.
    long size;
};

// Pads a slash with letters until the path has n characters: longPath(260) is the slash and 259
// letters. For n of 0 or 1 the result is just the slash.
std::string longPath(size_t n)
{
    std::string p = "/";
    while (p.size() < n)
        p += "x";
    return p;
}

class EnvTable : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvTable, ReadsSettings)
{
    const EnvCase &c = GetParam();
    rt::TempDir tmp, home;
    // The environment and the settings globals belong to the process, so each row runs in its own
    // child and cannot influence the next one.
    int rc = rt::runInChild([&]() -> int {
        // The order matters: clear first, then set the two directories, then apply the row, so
        // that a row can replace or remove either directory.
        rt::clearLvxEnvironment();
        setenv("LVX_TMP_DIR", tmp.path().c_str(), 1);
        setenv("LVX_HOME_DIR", home.path().c_str(), 1);
        for (auto &[name, value] : c.vars) {
            // The marker removes the variable. An empty string instead sets it to nothing, and the
            // rows treat that as a separate case.
            if (value == "<unset>")
                unsetenv(name);
            else
                setenv(name, value.c_str(), 1);
        }
        int got = galvEnvSetup(0);
        if (got != c.rc) {
            fprintf(stderr, "%s: rc %d, expected %d\n", c.label, got, c.rc);
            return 1;
        }
        // The codes rise in the order of the checks: 165 debug, 166 locking, 167 tmp, 168 home. A
        // code above 165 therefore means that the debug value was accepted and can be compared; at
        // 165 it was refused.
        if (c.rc == 0 || c.rc > 165) {
            CHILD_CHECK(gnGalvDoDebug == c.debug);
        }
        // The same reasoning one step later: a row ending with 166 compares debug but not locks,
        // while 167 and 168 compare both.
        if (c.rc == 0 || c.rc > 166) {
            CHILD_CHECK(gnGalvDoFileLocks == c.locks);
        }
        CHILD_CHECK(glMaxDebugFileSize == c.size);
        if (c.rc == 0) {
            CHILD_CHECK(std::string(gszGalvHomeDir) == home.path());
            // Compares addresses, not text: the pointer has to refer to the global buffer itself.
            CHILD_CHECK(gpszGalvTmpDir == gszGalvTmpDir);
        }
        return 0;
    });
    EXPECT_EQ(0, rc) << c.label;
}

// Shared by the tmp and home rows, which expect the same codes as for a directory that does not
// exist.
const std::string kTooLong = longPath(260);

// After the variables come rc, debug, locks and size. Sizes are held between 524288 and 10000000,
// but a value of nine digits falls back to the default: 99999999 gives 10000000, while 123456789
// gives 524288. A GALV_ name counts only when its LVX_ name is unset; an empty LVX_ value is
// enough to hide it. For the switches t, T and the spellings of true mean on, other short values
// mean off, and six characters are an error even when they begin with T.
INSTANTIATE_TEST_SUITE_P(
    Runtime, EnvTable,
    ::testing::Values(
        EnvCase{"defaults", {}, 0, 0, 0, 524288},
        EnvCase{"size 100 is raised", {{"LVX_DBG_FILE_SIZE", "100"}}, 0, 0, 0, 524288},
        EnvCase{"size in range", {{"LVX_DBG_FILE_SIZE", "600000"}}, 0, 0, 0, 600000},
        EnvCase{"8 digits above the maximum", {{"LVX_DBG_FILE_SIZE", "99999999"}}, 0, 0, 0, 10000000},
        EnvCase{"9 digits", {{"LVX_DBG_FILE_SIZE", "123456789"}}, 0, 0, 0, 524288},
        EnvCase{"no leading digits", {{"LVX_DBG_FILE_SIZE", "abc"}}, 0, 0, 0, 524288},
        EnvCase{"size fallback", {{"GALV_DBG_FILE_SIZE", "700000"}}, 0, 0, 0, 700000},
        EnvCase{"empty size hides fallback", {{"LVX_DBG_FILE_SIZE", ""}, {"GALV_DBG_FILE_SIZE", "700000"}}, 0, 0,
                0, 524288},
        EnvCase{"debug TRUE", {{"LVX_DEBUG", "TRUE"}}, 0, 1, 0, 524288},
        EnvCase{"debug t", {{"LVX_DEBUG", "t"}}, 0, 1, 0, 524288},
        EnvCase{"debug yes is off", {{"LVX_DEBUG", "yes"}}, 0, 0, 0, 524288},
        EnvCase{"debug 1 is off", {{"LVX_DEBUG", "1"}}, 0, 0, 0, 524288},
        EnvCase{"debug FALSE", {{"LVX_DEBUG", "FALSE"}}, 0, 0, 0, 524288},
        EnvCase{"debug fallback", {{"GALV_DEBUG", "True"}}, 0, 1, 0, 524288},
        EnvCase{"empty debug hides fallback", {{"LVX_DEBUG", ""}, {"GALV_DEBUG", "TRUE"}}, 0, 0, 0, 524288},
        EnvCase{"debug six characters", {{"LVX_DEBUG", "TRUEXX"}}, 165, 0, 0, 524288},
        EnvCase{"debug fallback six characters", {{"GALV_DEBUG", "TTTTTT"}}, 165, 0, 0, 524288},
        EnvCase{"debug fails before home", {{"LVX_DEBUG", "TRUEXX"}, {"LVX_HOME_DIR", "<unset>"}}, 165, 0, 0,
                524288},
        EnvCase{"locking on", {{"LVX_FILE_LOCKING", "true"}}, 0, 0, 1, 524288},
        EnvCase{"locking fallback", {{"GALV_FILE_LOCKING", "T"}}, 0, 0, 1, 524288},
        EnvCase{"empty locking hides fallback", {{"LVX_FILE_LOCKING", ""}, {"GALV_FILE_LOCKING", "T"}}, 0, 0, 0,
                524288},
        EnvCase{"locking six characters", {{"LVX_FILE_LOCKING", "FALSEX"}}, 166, 0, 0, 524288},
        EnvCase{"tmp missing", {{"LVX_TMP_DIR", "/nonexistent/lvx-rt"}}, 167, 0, 0, 524288},
        EnvCase{"tmp too long", {{"LVX_TMP_DIR", kTooLong}}, 167, 0, 0, 524288},
        EnvCase{"tmp unset is /tmp", {{"LVX_TMP_DIR", "<unset>"}}, 0, 0, 0, 524288},
        EnvCase{"tmp empty is /tmp", {{"LVX_TMP_DIR", ""}}, 0, 0, 0, 524288},
        EnvCase{"home unset", {{"LVX_HOME_DIR", "<unset>"}}, 168, 0, 0, 524288},
        EnvCase{"home empty", {{"LVX_HOME_DIR", ""}}, 168, 0, 0, 524288},
        EnvCase{"home missing", {{"LVX_HOME_DIR", "/nonexistent/lvx-home"}}, 168, 0, 0, 524288},
        EnvCase{"home too long", {{"LVX_HOME_DIR", kTooLong}}, 168, 0, 0, 524288}));

// The table row for an unset tmp directory looks only at the code and the pointer; this test reads
// the directory that was chosen.
TEST(EnvSettings, TmpDirUnsetGivesSlashTmp)
{
    rt::TempDir home;
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  rt::clearLvxEnvironment();
                  setenv("LVX_HOME_DIR", home.path().c_str(), 1);
                  CHILD_CHECK(galvEnvSetup(0) == 0);
                  CHILD_CHECK(std::string(gszGalvTmpDir) == "/tmp");
                  return 0;
              }));
}

// The home directory stays unset, so the setup ends with 168. The expected text is taken from the
// bundle, which keeps the test independent of its wording.
TEST(EnvSettings, PrintWritesTheBundleTextOfTheFailure)
{
    rt::TempDir tmp;
    std::string errFile = tmp.file("stderr.txt");
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  rt::clearLvxEnvironment();
                  setenv("LVX_TMP_DIR", tmp.path().c_str(), 1);
                  // The bundle has to be open before a text can be fetched; 1 means success here,
                  // unlike the zero of galvEnvSetup.
                  CHILD_CHECK(init_lumoICU() == 1);
                  char expected[GALV_ICU_BUF_SIZE];
                  GetStringFromResource(0, "ErrorHomeDir", expected, sizeof expected);
                  // An empty string is found in any text, so without this check the search at the
                  // end could pass with nothing printed.
                  CHILD_CHECK(strlen(expected) > 0);
                  int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  // Descriptor 2 now leads to the file. This happens in the child, so the test
                  // program keeps its own stderr.
                  dup2(fd, 2);
                  close(fd);
                  CHILD_CHECK(galvEnvSetup(1) == 168);
                  // Pushes out whatever stdio still holds before the file is read back.
                  fflush(stderr);
                  CHILD_CHECK(rt::readFile(errFile).find(expected) != std::string::npos);
                  return 0;
              }));
}

TEST(EnvSettings, GetEnvReportsUnsetTooLongAndCopies)
{
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  char buf[8];
                  unsetenv("LVX_RT_TEST_VAR");
                  // Filled with a visible character first, so the zeros at both ends must come
                  // from the call.
                  memset(buf, 'x', sizeof buf);
                  CHILD_CHECK(galvGetEnv("LVX_RT_TEST_VAR", buf, sizeof buf) == 1);
                  CHILD_CHECK(buf[0] == '\0' && buf[7] == '\0');
                  // Seven characters and the terminator fill the eight bytes exactly; this is the
                  // longest value that fits.
                  setenv("LVX_RT_TEST_VAR", "1234567", 1);
                  CHILD_CHECK(galvGetEnv("LVX_RT_TEST_VAR", buf, sizeof buf) == 0);
                  CHILD_CHECK(std::string(buf) == "1234567");
                  // One character more leaves no room for the terminator, which gives -1 and not a
                  // shortened copy.
                  setenv("LVX_RT_TEST_VAR", "12345678", 1);
                  CHILD_CHECK(galvGetEnv("LVX_RT_TEST_VAR", buf, sizeof buf) == -1);
                  return 0;
              }));
}

TEST(Utilities, ConcatStrings)
{
    // Starts as a non-null value that is never dereferenced, so the null seen afterwards proves
    // that a call without a result still writes the pointer.
    char *r = reinterpret_cast<char *>(1);
    EXPECT_EQ(nullptr, concatStrings(&r, "a", nullptr, "c"));
    EXPECT_EQ(nullptr, r);
    // An empty middle string counts like a null one: there is no result even though both
    // neighbours are given. The reverse, a middle with null neighbours, is accepted further down.
    EXPECT_EQ(nullptr, concatStrings(&r, "a", "", "c"));
    EXPECT_EQ(nullptr, concatStrings(&r, nullptr, nullptr, nullptr));
    char *p = concatStrings(&r, "/home/lvx", "/", "data");
    ASSERT_NE(nullptr, p);
    // The returned and the stored pointer are the same allocation, so it is freed once, through p;
    // r must not be used until the next call sets it.
    EXPECT_EQ(p, r);
    EXPECT_STREQ("/home/lvx/data", p);
    free(p);
    p = concatStrings(&r, nullptr, "mid", nullptr);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("mid", p);
    free(p);
}

TEST(Utilities, StripWhiteTakesTheFirstToken)
{
    // Has to be a writable array, because the call cuts the input: the blank at index 6 becomes
    // the terminator.
    char input[] = "  word second";
    char out[16];
    EXPECT_EQ(0, fnStripWhite(input, out, sizeof out));
    EXPECT_STREQ("word", out);
    EXPECT_STREQ("  word", input); // input now ends after the first word

    // Nothing but white space is a success with an empty token, not an error.
    char blanks[] = " \t\n ";
    EXPECT_EQ(0, fnStripWhite(blanks, out, sizeof out));
    EXPECT_STREQ("", out);

    char tooLong[] = "abcdefgh";
    // Room for three characters and the terminator. The eight-letter token does not fit, and the
    // output is emptied instead of holding a part of it.
    char small[4];
    EXPECT_EQ(-1, fnStripWhite(tooLong, small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_EQ(-1, fnStripWhite(nullptr, out, sizeof out));
    EXPECT_EQ(-1, fnStripWhite(input, nullptr, 4));
}

TEST(Utilities, Fstrupr)
{
    char t[] = "abc-Def9";
    // The text is changed in place and the argument is returned; digits and the hyphen stay as
    // they are.
    EXPECT_EQ(t, _fstrupr(t));
    EXPECT_STREQ("ABC-DEF9", t);
    EXPECT_EQ(nullptr, _fstrupr(nullptr));
}

// The directory argument decides the form of the name: null means P_tmpdir, a path is joined with
// one slash and the name ends in .tmp, and an empty string gives a bare name without .tmp in the
// current directory.
TEST(Utilities, GetTmpNamComposesAndReservesTheName)
{
    rt::TempDir dir;
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  gpidNo = (int)getpid();
                  std::string pid = std::to_string(gpidNo);
                  char out[512];

                  CHILD_CHECK(fnGetTmpNam(nullptr, out, sizeof out) == 0);
                  std::string name = out;
                  // rfind with position 0 can match only at the start, so this is a prefix test.
                  CHILD_CHECK(name.rfind(std::string(P_tmpdir) + "/" + pid, 0) == 0);
                  struct stat st;
                  // The name is reserved by creating an empty regular file under it.
                  CHILD_CHECK(stat(out, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0);
                  // This file lies outside the test's own directory, so it is removed by hand.
                  unlink(out);

                  std::string slashDir = dir.path() + "/";
                  CHILD_CHECK(fnGetTmpNam(slashDir.c_str(), out, sizeof out) == 0);
                  name = out;
                  CHILD_CHECK(name.rfind(dir.path() + "/" + pid, 0) == 0);
                  CHILD_CHECK(name.find("//") == std::string::npos);
                  CHILD_CHECK(name.size() > 4 && name.substr(name.size() - 4) == ".tmp");

                  CHILD_CHECK(fnGetTmpNam(dir.path().c_str(), out, sizeof out) == 0);
                  CHILD_CHECK(std::string(out).rfind(dir.path() + "/" + pid, 0) == 0);

                  // The bare name is relative, so the child first moves into the test directory.
                  CHILD_CHECK(chdir(dir.path().c_str()) == 0);
                  CHILD_CHECK(fnGetTmpNam("", out, sizeof out) == 0);
                  name = out;
                  CHILD_CHECK(name.rfind(pid, 0) == 0 && name.find('/') == std::string::npos);
                  CHILD_CHECK(name.find(".tmp") == std::string::npos);
                  CHILD_CHECK(rt::exists(dir.file(name)));

                  char tiny[8];
                  CHILD_CHECK(fnGetTmpNam(dir.path().c_str(), tiny, sizeof tiny) == -1);
                  return 0;
              }));
}

// Each thread appends to its own job, so the lists need no lock.
struct TmpNamJob {
    const char *dir;
    std::vector<std::string> names;
};

void *tmpNamWorker(void *arg)
{
    auto *job = static_cast<TmpNamJob *>(arg);
    for (int i = 0; i < 50; ++i) {
        char out[512];
        // A failed call is not reported here; it leaves the list short and shows up in the total.
        if (fnGetTmpNam(job->dir, out, sizeof out) == 0)
            job->names.push_back(out);
    }
    return nullptr;
}

TEST(Utilities, GetTmpNamNeverHandsOutOneNameTwice)
{
    rt::TempDir dir;
    // Sized before the threads start and not resized later, so the address given to each thread
    // stays valid.
    std::vector<TmpNamJob> jobs(8, TmpNamJob{dir.path().c_str(), {}});
    std::vector<pthread_t> threads(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        pthread_create(&threads[i], nullptr, tmpNamWorker, &jobs[i]);
    std::set<std::string> all;
    size_t count = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        pthread_join(threads[i], nullptr);
        count += jobs[i].names.size();
        all.insert(jobs[i].names.begin(), jobs[i].names.end());
    }
    // 8 threads with 50 calls each. The total comes first because the comparison below would also
    // hold if every call had failed, as 0 equals 0; a repeated name makes the set smaller than the
    // count.
    EXPECT_EQ(400u, count);
    EXPECT_EQ(count, all.size());
}

TEST(Utilities, RemoveErrorLog)
{
    rt::TempDir dir;
    EXPECT_EQ(0, rt::runInChild([&]() -> int {
                  // Sets the directory global directly. The name is appended to it, which is why
                  // the names below begin with a slash.
                  snprintf(gszGalvTmpDir, sizeof gszGalvTmpDir, "%s", dir.path().c_str());
                  rt::writeFile(dir.file("err.log"), "x");
                  CHILD_CHECK(removeErrorLog("/err.log") == 0);
                  CHILD_CHECK(!rt::exists(dir.file("err.log")));
                  CHILD_CHECK(removeErrorLog("/err.log") == -1);
                  CHILD_CHECK(removeErrorLog(("/" + std::string(300, 'n')).c_str()) != 0);
                  return 0;
              }));
}

} // namespace
