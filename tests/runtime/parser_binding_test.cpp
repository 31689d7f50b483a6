// External parser binding against a stand-in module that logs its calls. Each test runs in a
// child process: the binding state lives for the life of a process.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "lvx/exit_param.h"
#include "rt_test_util.h"
#include "runtime/message_texts.h"
#include "runtime/parser_binding.h"

namespace {

// Only text closed by a newline counts: "a\nb\nc" gives a and b, and an unfinished last line is
// dropped.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t p; (p = text.find('\n', start)) != std::string::npos; start = p + 1)
        out.push_back(text.substr(start, p - start));
    return out;
}

size_t countOf(const std::vector<std::string> &all, const std::string &line)
{
    size_t n = 0;
    for (auto &l : all)
        n += l == line;
    return n;
}

// The module writes its calls to a log whose path travels through the environment. The file
// belongs to the parent's fixture, so the parent can read it after the child has ended.
class ParserBinding : public ::testing::Test {
  protected:
    // Runs fn in a child whose module directory is `dir` under the build's library folder.
    int inChild(const char *dir, const std::function<int()> &fn)
    {
        return rt::runInChild([&]() -> int {
            setenv("LVX_LIB_DIR", (std::string(LVX_LIB_DIR) + "/" + dir).c_str(), 1);
            setenv("LVX_RT_PARSER_LOG", log_.c_str(), 1);
            // A failing call takes its message from the bundle, so that is opened first; 90 keeps
            // this failure apart from the results of fn.
            if (init_lumoICU() != 1)
                return 90;
            return fn();
        });
    }
    // The block keeps the address of index, so the variable has to outlive it; null stands for a
    // call without an index. lRC starts at 1234, which is neither the 7 of a successful call nor
    // the -99999 of a failed one, so an untouched result is noticed.
    static tagExitParamStruct block(uint16_t *index)
    {
        tagExitParamStruct b;
        memset(&b, 0, sizeof b);
        b.dwSize = sizeof b;
        b.pContext = index;
        b.lRC = 1234;
        return b;
    }
    std::vector<std::string> calls() const { return lines(rt::readFile(log_)); }

    // Declared before log_, whose initialiser uses it; members are initialised in this order.
    rt::TempDir tmp_;
    std::string log_ = tmp_.file("parser.log");
};

TEST_F(ParserBinding, FirstUseInitialisesOnceThenCallsTheRow)
{
    int rc = inChild("rt_parser_fixture", [&]() -> int {
        uint16_t index = 1;
        tagExitParamStruct b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == 7);
        index = 2;
        b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == 7);
        index = 7; // asked for by a map: called with the block
        b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == 7);
        return 0;
    });
    ASSERT_EQ(0, rc);
    // Three calls leave four lines. The call with null is the initialisation made before row 1,
    // and row 2 does not repeat it. The last line is row 7 itself, called like any other row.
    std::vector<std::string> expected = {"InitiateLibrary null", "ValidateXMLInput block", "HandleItemData block",
                                         "InitiateLibrary block"};
    EXPECT_EQ(expected, calls());
}

// The block points at index, so each thread needs its own. rc starts at 0, which differs from the
// expected 7 if a thread never stores a result.
struct Racer {
    pthread_barrier_t *barrier;
    uint16_t index;
    int32_t rc = 0;
};

TEST_F(ParserBinding, ConcurrentFirstCallsInitialiseOnce)
{
    constexpr int kThreads = 12;
    int rc = inChild("rt_parser_fixture", [&]() -> int {
        pthread_barrier_t barrier;
        pthread_barrier_init(&barrier, nullptr, kThreads);
        // Full size from the start, because the threads keep addresses of the elements.
        std::vector<Racer> racers(kThreads);
        std::vector<pthread_t> threads(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            racers[i].barrier = &barrier;
            racers[i].index = (uint16_t)(1 + i % 2); // rows 1 and 2
            pthread_create(
                &threads[i], nullptr,
                [](void *arg) -> void * {
                    auto *r = static_cast<Racer *>(arg);
                    tagExitParamStruct b;
                    memset(&b, 0, sizeof b);
                    b.pContext = &r->index;
                    // Holds the threads until all twelve have arrived, so that their first calls
                    // overlap as much as possible.
                    pthread_barrier_wait(r->barrier);
                    InvokeExternalParser(&b);
                    r->rc = b.lRC;
                    return nullptr;
                },
                &racers[i]);
        }
        for (auto &t : threads)
            pthread_join(t, nullptr);
        for (auto &r : racers)
            CHILD_CHECK(r.rc == 7);
        return 0;
    });
    ASSERT_EQ(0, rc);
    std::vector<std::string> all = calls();
    // Twelve calls and one initialisation make 13 lines, split into six for each of the two rows.
    ASSERT_EQ((size_t)kThreads + 1, all.size());
    // Its place matters as much as its number: no thread may reach a row before the initialisation
    // has been made.
    EXPECT_EQ("InitiateLibrary null", all[0]);
    EXPECT_EQ(1u, countOf(all, "InitiateLibrary null"));
    EXPECT_EQ((size_t)kThreads / 2, countOf(all, "ValidateXMLInput block"));
    EXPECT_EQ((size_t)kThreads / 2, countOf(all, "HandleItemData block"));
}

TEST_F(ParserBinding, MissingProceduresModulesAndIndexesFailTheCall)
{
    int rc = inChild("rt_parser_fixture", [&]() -> int {
        char expected[120];
        GetStringFromResource(0, "AdptAdaptNotFound", expected, sizeof expected);
        // The message field starts zeroed, so an empty expected text would match even if nothing
        // had been written.
        CHILD_CHECK(strlen(expected) > 0);
        // 14: the module has no GetXMLCardErrorMsg; 0 and 9: modules that are not there; 19 and up.
        for (uint16_t index : {14, 0, 9, 15, 19, 200, 65535}) {
            tagExitParamStruct b = block(&index);
            InvokeExternalParser(&b);
            CHILD_CHECK(b.lRC == -99999);
            CHILD_CHECK(strncmp(b.szMessage, expected, sizeof b.szMessage) == 0);
        }
        // A missing index is answered with the same failure code as one outside the table.
        tagExitParamStruct b = block(nullptr);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == -99999);
        return 0;
    });
    ASSERT_EQ(0, rc);
    // Row 14 loads the XML module but is not one of the rows that initialise it.
    std::vector<std::string> expected = {};
    EXPECT_EQ(expected, calls());
}

TEST_F(ParserBinding, ModuleWithoutInitiateLibraryLosesOneCall)
{
    int rc = inChild("rt_parser_noinit", [&]() -> int {
        uint16_t index = 1;
        tagExitParamStruct b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == -99999); // the call that tried the initialisation is lost
        // Built anew so that lRC is back at 1234 and the 7 can only come from this second call.
        b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == 7);
        index = 3; // another row of 1..6 tries the initialisation once more and loses its call too
        b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == -99999);
        b = block(&index);
        InvokeExternalParser(&b);
        CHILD_CHECK(b.lRC == 7);
        return 0;
    });
    ASSERT_EQ(0, rc);
    // Four calls leave two lines, since the first call of row 1 and of row 3 never reached the
    // module.
    std::vector<std::string> expected = {"ValidateXMLInput block", "HandleGroupStart block"};
    EXPECT_EQ(expected, calls());
}

// The position in the table is the index that callers pass, so moving a row would make them call
// another procedure. 18 is the highest index with a row.
TEST(ParserBindingTable, RowsInOrder)
{
    EXPECT_STREQ("quillx", validators[0][0]);
    EXPECT_STREQ("GalvExternalParser", validators[0][1]);
    EXPECT_STREQ("InitiateLibrary", validators[7][1]);
    EXPECT_STREQ("lumoxmlparser", validators[14][0]);
    EXPECT_STREQ("GetXMLCardErrorMsg", validators[14][1]);
    EXPECT_STREQ("rivetc", validators[18][0]);
    EXPECT_STREQ("HandleXMLFreeInstance", validators[18][1]);
}

} // namespace
