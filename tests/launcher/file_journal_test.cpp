// File-journal requests of a launcher run against the real plug-in libq9file.so, loaded by name:
// the journal lines of a run's requests, in order, and the runs that send nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cardio/adapter_data.h"
#include "cardio/file_journal.h"
#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"

namespace {

// Describes an input or an output card alike. Build uses trigger and del for inputs only, and
// turns an empty shadow into a null pointer in the card's slot.
struct CardSpec {
    bool trigger;
    uint16_t del;
    uint16_t type;
    std::string text;
    std::string shadow;
    uint16_t onSuccess;
};

// A file that cannot be opened gives an empty list, so a missing journal shows up as a wrong line
// count.
std::vector<std::string> Lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Puts together by hand the records a launcher run would have: the watch reached through the
// global se, the thread's request and the run with its cards and slots. The vectors own the memory
// those records point into, so they must not change size between Build and the end of the journal.
class FileJournal : public ::testing::Test {
protected:
    void *lib = nullptr;
    std::string dir;
    std::string journal;
    EVENT_TRIGGER event{};
    EVENT_TRIGGER *cell = &event;
    std::vector<MAPINPUTCARDS> ins;
    std::vector<MAPOUTPUTCARDS> outs;
    std::vector<CARDINFO> cards;
    std::vector<CardRunSlot> slots;
    std::vector<std::string> shadows;
    MAPSTORUN *run = nullptr;
    THREADPARAM tp{};

    void SetUp() override {
        // RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so its functions are
        // reached only through dlsym. RTLD_NOW makes an unresolved symbol fail here and not in the
        // middle of a test.
        lib = dlopen(LVX_LIB_DIR "/libq9file.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto setDir = reinterpret_cast<LvxExitFunction>(dlsym(lib, "SetJournalDir"));
        // This pointer is a global that leads into the loaded library, so TearDown clears it
        // before dlclose.
        lpfnJournalFileTrigger = reinterpret_cast<LvxExitFunction>(dlsym(lib, "JournalFileTrigger"));
        ASSERT_TRUE(setDir && lpfnJournalFileTrigger);
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lvxjrnXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        journal = dir + "/q9file.journal";
        // The journal directory goes in through pszMapPath and the outcome comes back in lRC.
        // Without this call the journal would not be sure to land in the test's own directory,
        // where the tests read it.
        tagExitParamStruct b;
        memset(&b, 0, sizeof b);
        b.dwSize = LVX_EXIT_PARAM_SIZE;
        b.pszMapPath = dir.data();
        setDir(&b);
        ASSERT_EQ(b.lRC, 0);
        // Zeroed memory, so the fields that Build does not set read as 0 or null.
        run = static_cast<MAPSTORUN *>(calloc(1, sizeof(MAPSTORUN)));
    }

    void TearDown() override {
        // Ends a journal that a failed test may have left open, while the run record and the
        // plug-in still exist.
        TerminateQ9FileJournal(&tp);
        free(run);
        lpfnJournalFileTrigger = nullptr;
        // se outlives the fixture, and its ppEvents points at a member of it.
        se.ppEvents = nullptr;
        se.dwCount = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        if (lib) dlclose(lib);
    }

    // One watch with these inputs and outputs and a run of it (instance 41).
    void Build(const std::vector<CardSpec> &inputs, const std::vector<CardSpec> &outputs, bool audit) {
        ins.assign(inputs.size(), MAPINPUTCARDS{});
        outs.assign(outputs.size(), MAPOUTPUTCARDS{});
        size_t n = inputs.size() + outputs.size();
        cards.assign(n, CARDINFO{});
        slots.assign(n, CardRunSlot{});
        // Sized in full before pointers into the strings are taken; growing it later would move
        // them and leave pszShadow dangling.
        shadows.assign(n, "");
        for (size_t i = 0; i < n; ++i) {
            // Cards and slots are numbered through, inputs first: with two inputs, output 0 is
            // cards[2] and slots[2], while in outs it is entry 0.
            const CardSpec &c = i < inputs.size() ? inputs[i] : outputs[i - inputs.size()];
            if (i < inputs.size()) {
                ins[i].bTrigger = c.trigger;
                ins[i].wDelete = c.del;
                ins[i].wCardType = c.type;
            } else {
                outs[i - inputs.size()].wCardType = c.type;
            }
            cards[i].wCardType = c.type;
            snprintf(cards[i].szCardText, sizeof cards[i].szCardText, "%s", c.text.c_str());
            shadows[i] = c.shadow;
            slots[i].pszShadow = c.shadow.empty() ? nullptr : shadows[i].data();
            slots[i].wOnSuccess = c.onSuccess;
            slots[i].wJournalIndex = 7; // left as it was when the run is not journalled
        }
        event.pInputCards = ins.data();
        event.pOutputCards = outs.data();
        event.wNumInputs = static_cast<uint16_t>(inputs.size());
        event.wNumOutputs = static_cast<uint16_t>(outputs.size());
        se.ppEvents = &cell;
        se.dwCount = 1;
        // Watch 0 selects the single entry of se.ppEvents.
        tp.dwWatch = 0;
        tp.dwRunInstance = 41;
        tp.wInputs = event.wNumInputs;
        tp.wOutputs = event.wNumOutputs;
        // Request and run point at each other, so either one leads to the cards, slots and audit
        // paths.
        tp.pMapsToRun = run;
        run->pRequest = &tp;
        run->pCardSlots = slots.data();
        run->mlo.lpCards = cards.data();
        run->mlo.nCards = static_cast<uint32_t>(n);
        // Static because the run keeps the pointer after Build returns. Without audit the pointer
        // is null, which leaves the audit log out of the journal.
        static char auditShadow[] = "/work/m.log.tmp";
        snprintf(run->szAuditPath, sizeof run->szAuditPath, "%s", "/work/m.log");
        run->pszAuditShadow = audit ? auditShadow : nullptr;
    }

    // The temporary stream closes at the end of its statement, so the full content is on file
    // before a test examines its size.
    std::string WriteInput(const std::string &name, const std::string &content) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
};

TEST_F(FileJournal, RequestsOfARunInOrder) {
    std::string in0 = WriteInput("in0.txt", std::string(42, 'a'));
    struct stat st;
    // Taken before the journal starts, to give the modification time its lines must show.
    ASSERT_EQ(stat(in0.c_str(), &st), 0);
    Build({{true, 1, LVX_CARD_FILE, in0, "", 0},               // journalled input
           {true, 0, LVX_CARD_FILE, dir + "/kept.txt", "", 0}}, // kept after the run: not journalled
          {{false, 0, LVX_CARD_FILE, "/out/a.txt", "/out/Gal_a.tmp", 2},
           {false, 0, 5, "DB1", "", 0}, // not a file
           {false, 0, LVX_CARD_FILE, "/out/b.txt", "/out/Gal_b.tmp", 0}},
          true);
    ASSERT_EQ(InitializeQ9FileJournal(&tp), 1);
    EXPECT_EQ(tp.journal.bJournalOpen, 1u);
    // Inputs and outputs are counted separately, and cards left out use up no number. Input 0 gets
    // 0, output a gets 0, the "DB1" card gets none, output b gets 1, and the audit log follows the
    // last file output with 2.
    EXPECT_EQ(slots[0].wJournalIndex, 0);
    EXPECT_EQ(slots[1].wJournalIndex, LVX_JOURNAL_NO_INDEX);
    EXPECT_EQ(slots[2].wJournalIndex, 0);
    EXPECT_EQ(slots[3].wJournalIndex, LVX_JOURNAL_NO_INDEX);
    EXPECT_EQ(slots[4].wJournalIndex, 1);
    EXPECT_EQ(run->wAuditJournal, 2);

    // Commit of output b and of the audit log; output a rolled back (no update); an update of a
    // card without a journal entry sends nothing.
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTING, slots[4].wJournalIndex);
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTED, slots[4].wJournalIndex);
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTING, slots[3].wJournalIndex);
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTING, run->wAuditJournal);
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTED, run->wAuditJournal);
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTED, 9); // beyond the table
    UpdateQ9FileJournal(nullptr, LVX_JOURNAL_STATUS_COMMITTED, 0);
    EXPECT_EQ(TerminateQ9FileJournal(&tp), 1);
    // The cleared flag and table pointer are what a later end or update finds, and neither may
    // write a line.
    EXPECT_EQ(tp.journal.bJournalOpen, 0u);
    EXPECT_EQ(tp.journal.pJournalInputs, nullptr);
    // A second end and a late update send nothing.
    TerminateQ9FileJournal(&tp);
    UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTED, 0);

    std::vector<std::string> lines = Lines(journal);
    // One start, four updates and one end; the updates without a journal entry, beyond the table
    // or without a request add no line.
    ASSERT_EQ(lines.size(), 6u);
    std::string input = "in0=\"" + in0 + "\" size=42 mtime=" + std::to_string(st.st_mtime);
    // Only parts of a line are searched for, since what precedes run= is not fixed here. The three
    // outputs are a, b and the audit log.
    EXPECT_NE(lines[0].find("run=41 op=start inputs=1 outputs=3 " + input), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("out0=\"/out/a.txt\" temp=\"/out/Gal_a.tmp\" status=0 onsuccess=2"), std::string::npos);
    EXPECT_NE(lines[0].find("out1=\"/out/b.txt\" temp=\"/out/Gal_b.tmp\" status=0 onsuccess=0"), std::string::npos);
    EXPECT_NE(lines[0].find("out2=\"/work/m.log\" temp=\"/work/m.log.tmp\" status=0 onsuccess=0"), std::string::npos);
    // card= is the journal index, not the card's place in the run: b is the third output but entry
    // 1. Status 5 is written for committing and 6 for committed.
    const char *updates[] = {"op=update card=1 out1=\"/out/b.txt\" temp=\"/out/Gal_b.tmp\" status=5",
                             "op=update card=1 out1=\"/out/b.txt\" temp=\"/out/Gal_b.tmp\" status=6",
                             "op=update card=2 out2=\"/work/m.log\" temp=\"/work/m.log.tmp\" status=5",
                             "op=update card=2 out2=\"/work/m.log\" temp=\"/work/m.log.tmp\" status=6"};
    for (int k = 0; k < 4; ++k) EXPECT_NE(lines[1 + k].find(updates[k]), std::string::npos) << lines[1 + k];
    // The end line repeats the whole table with the last status of each entry: b has reached 6,
    // while a, which got no update, still shows 0.
    EXPECT_NE(lines[5].find("run=41 op=end inputs=1 outputs=3 " + input), std::string::npos) << lines[5];
    EXPECT_NE(lines[5].find("out1=\"/out/b.txt\" temp=\"/out/Gal_b.tmp\" status=6"), std::string::npos);
    EXPECT_NE(lines[5].find("out0=\"/out/a.txt\" temp=\"/out/Gal_a.tmp\" status=0"), std::string::npos);
}

TEST_F(FileJournal, MissingInputAndAuditOnlyOutput) {
    // An input that cannot be examined gives size 0 and time 0; with no file output the audit log
    // is the only output entry.
    Build({{true, 1, LVX_CARD_FILE, dir + "/gone.txt", "", 0}}, {{false, 0, 5, "DB1", "", 0}}, true);
    ASSERT_EQ(InitializeQ9FileJournal(&tp), 1);
    // With no file output ahead of it, the audit log takes index 0 in place of the 2 it had in the
    // test above.
    EXPECT_EQ(run->wAuditJournal, 0);
    EXPECT_EQ(slots[1].wJournalIndex, LVX_JOURNAL_NO_INDEX);
    TerminateQ9FileJournal(&tp);
    std::vector<std::string> lines = Lines(journal);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("op=start inputs=1 outputs=1 in0=\"" + dir + "/gone.txt\" size=0 mtime=0 out0=\"/work/m.log\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("op=end"), std::string::npos);
}

TEST_F(FileJournal, RunsWithoutJournal) {
    // A journal needs at least one journalled input and one output entry. The first three cases
    // lack the input; the last has the input but neither a file output nor an audit log.
    // inputJournalled tells which of the two stopped it, as only then are the output cards'
    // indexes written.
    struct Case {
        const char *what;
        std::vector<CardSpec> inputs, outputs;
        bool audit;
        bool inputJournalled;
    } cases[] = {
        {"trigger file kept", {{true, 0, LVX_CARD_FILE, "/in/k.txt", "", 0}}, {{false, 0, LVX_CARD_FILE, "/o", "/t", 0}}, true, false},
        {"input not a trigger", {{false, 1, LVX_CARD_FILE, "/in/k.txt", "", 0}}, {{false, 0, LVX_CARD_FILE, "/o", "/t", 0}}, true, false},
        {"adapter input", {{true, 1, 7, "x", "", 0}}, {{false, 0, LVX_CARD_FILE, "/o", "/t", 0}}, true, false},
        {"adapter outputs only, no audit", {{true, 1, LVX_CARD_FILE, "/in/k.txt", "", 0}}, {{false, 0, 7, "x", "", 0}}, false, true},
    };
    for (const Case &c : cases) {
        // Clears the request left by the previous case. It has to come before Build, which fills
        // in the counts and the link to the run.
        memset(&tp, 0, sizeof tp);
        Build(c.inputs, c.outputs, c.audit);
        // Having nothing to journal is not a failure: the call returns 1 and only bJournalOpen
        // shows that no journal was started.
        EXPECT_EQ(InitializeQ9FileJournal(&tp), 1) << c.what;
        EXPECT_EQ(tp.journal.bJournalOpen, 0u) << c.what;
        EXPECT_EQ(tp.journal.pJournalInputs, nullptr) << c.what;
        UpdateQ9FileJournal(&tp, LVX_JOURNAL_STATUS_COMMITTING, 0);
        TerminateQ9FileJournal(&tp);
        struct stat st;
        // The directory is new for this test, so the journal file can exist only if one of the
        // cases sent a request.
        EXPECT_NE(stat(journal.c_str(), &st), 0) << c.what << ": a request was sent";
        // Without journalled inputs the output cards' indexes are left as they were.
        EXPECT_EQ(slots[1].wJournalIndex, c.inputJournalled ? LVX_JOURNAL_NO_INDEX : 7) << c.what;
    }
}

} // namespace
