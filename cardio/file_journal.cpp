/*
 * Keeps the file journal of a run in run->journal. The start call numbers the cards worth
 * journalling, builds an input and an output table from them and sends the first request; later
 * calls change one output's status or end the journal. The number given to a card stays in its
 * slot's wJournalIndex (the audit file's in wAuditJournal) and is what an update passes back to
 * find its entry. bJournalOpen ties the calls together: it is set after the start request, updates
 * and the end do nothing without it, and the end clears it once the tables are freed.
 */
#include "cardio/file_journal.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <lvx/cardinfo.h>

#include "cardio/adapter_data.h"
#include "core/map_run_record.h"
#include "core/system_file.h"
#include "core/thread_param.h"

extern "C" {
// Read afresh at each request. While it is null the tables are still built and released, only the
// sending is skipped.
LvxExitFunction lpfnJournalFileTrigger = nullptr;
}

namespace {

// The operation travels in wScope and the table index in wCardIndex. pInData points at the live
// journal, not at a copy, so the tables must be up to date before the call and still allocated
// during it.
void sendRequest(THREADPARAM *run, uint16_t operation, uint16_t cardIndex) {
    LvxExitFunction entry = lpfnJournalFileTrigger;
    if (!entry) return;
    tagExitParamStruct block;
    memset(&block, 0, sizeof block);
    block.dwSize = LVX_EXIT_PARAM_SIZE;
    block.dwUserData = run->dwRunInstance;
    block.pInData = &run->journal;
    block.wScope = operation;
    block.wCardIndex = cardIndex;
    entry(&block); // the plug-in's result is not used
}

// Only pszTemp is freed per entry, because it is a strdup copy; pszName and pszTarget point into
// the run's own card texts and audit path. Nulling the pointers and counts makes a repeated call
// harmless.
void releaseTables(JournalBlock *j) {
    if (j->pJournalOutputs)
        for (uint16_t k = 0; k < j->wJournalOutputs; ++k) free(const_cast<char *>(j->pJournalOutputs[k].pszTemp));
    free(j->pJournalInputs);
    free(j->pJournalOutputs);
    j->pJournalInputs = nullptr;
    j->pJournalOutputs = nullptr;
    j->wJournalInputs = 0;
    j->wJournalOutputs = 0;
}

// Size and time of a file as the run starts; 0 and 0 when it cannot be examined.
void examine(const char *name, JournalInputEntry *e) {
    struct stat st;
    e->dwSize = 0;
    e->dwTime = 0;
    if (!name || stat(name, &st) != 0) return;
    e->dwSize = static_cast<uint32_t>(st.st_size);
    // A modification time of -1 counts as unknown, and the change time stands in for it.
    time_t t = st.st_mtime != static_cast<time_t>(-1) ? st.st_mtime : st.st_ctime;
    e->dwTime = static_cast<uint32_t>(t);
}

} // namespace

// Works in two passes over the same cards: the first hands out indexes and so finds the table
// sizes, the second fills the entries. Both passes must use the same limits, or an index could
// miss its table. Having nothing to journal is a success.
extern "C" int InitializeQ9FileJournal(THREADPARAM *run) {
    if (!run) return 1;
    MAPSTORUN *m = run->pMapsToRun;
    EVENT_TRIGGER *et = GetWatchEvent(run->dwWatch);
    if (!m || !et || !m->pCardSlots || !m->mlo.lpCards) return 1;
    JournalBlock *j = &run->journal;
    uint16_t cards = RunCardCount(m);
    // Only cards that both the watch and the run know are looked at.
    uint16_t inputs = run->wInputs < et->wNumInputs ? run->wInputs : et->wNumInputs;
    if (inputs > cards) inputs = cards;
    uint16_t outputs = run->wOutputs < et->wNumOutputs ? run->wOutputs : et->wNumOutputs;
    // Example: 3 inputs, 4 outputs and 5 cards leave inputs at 3 and cut outputs to 2.
    if (outputs > cards - inputs) outputs = static_cast<uint16_t>(cards - inputs);
    // Counted from the run's own inputs, not from the clamped number, so the output loops check
    // firstOutput + k against cards again.
    uint16_t firstOutput = run->wInputs; // run slots: inputs, then outputs

    uint16_t nIn = 0;
    for (uint16_t i = 0; i < inputs; ++i) {
        const MAPINPUTCARDS &c = et->pInputCards[i];
        // Indexes are dense: if the first and third of three inputs qualify, the slots get 0,
        // LVX_JOURNAL_NO_INDEX and 1.
        bool journalled = c.bTrigger && c.wDelete == 1 && c.wCardType == LVX_CARD_FILE;
        m->pCardSlots[i].wJournalIndex = journalled ? nIn++ : static_cast<uint16_t>(LVX_JOURNAL_NO_INDEX);
    }
    // Without a journalled input there is no journal, whatever the outputs are.
    if (nIn == 0) return 1;

    uint16_t nOut = 0;
    for (uint16_t k = 0; k < outputs && firstOutput + k < cards; ++k) {
        bool journalled = et->pOutputCards[k].wCardType == LVX_CARD_FILE;
        m->pCardSlots[firstOutput + k].wJournalIndex =
            journalled ? nOut++ : static_cast<uint16_t>(LVX_JOURNAL_NO_INDEX);
    }
    // The audit file takes the last output index: after two file outputs (0 and 1) it gets 2.
    if (m->pszAuditShadow)
        m->wAuditJournal = nOut++;
    else
        m->wAuditJournal = static_cast<uint16_t>(LVX_JOURNAL_NO_INDEX);
    if (nOut == 0) {
        j->pJournalInputs = nullptr;
        return 1;
    }

    j->dwReserved = 0;
    j->pJournalInputs = static_cast<JournalInputEntry *>(calloc(nIn, sizeof(JournalInputEntry)));
    j->pJournalOutputs = static_cast<JournalOutputEntry *>(calloc(nOut, sizeof(JournalOutputEntry)));
    if (!j->pJournalInputs || !j->pJournalOutputs) {
        // Either table may be the one that failed; free accepts the null one.
        releaseTables(j);
        j->bJournalOpen = 0;
        return 0;
    }
    j->wJournalInputs = nIn;
    j->wJournalOutputs = nOut;

    for (uint16_t i = 0; i < inputs; ++i) {
        uint16_t at = m->pCardSlots[i].wJournalIndex;
        if (at == LVX_JOURNAL_NO_INDEX) continue;
        JournalInputEntry *e = &j->pJournalInputs[at];
        e->pszName = m->mlo.lpCards[i].szCardText;
        examine(e->pszName, e);
    }
    for (uint16_t k = 0; k < outputs && firstOutput + k < cards; ++k) {
        const CardRunSlot &slot = m->pCardSlots[firstOutput + k];
        if (slot.wJournalIndex == LVX_JOURNAL_NO_INDEX) continue;
        JournalOutputEntry *e = &j->pJournalOutputs[slot.wJournalIndex];
        e->pszTarget = m->mlo.lpCards[firstOutput + k].szCardText;
        // Copied: the cleanup frees the shadow names before the end request is sent.
        e->pszTemp = slot.pszShadow ? strdup(slot.pszShadow) : nullptr;
        e->wStatus = LVX_JOURNAL_STATUS_STARTED;
        e->wOnSuccess = slot.wOnSuccess;
        e->dwReserved = 0;
    }
    if (m->wAuditJournal != LVX_JOURNAL_NO_INDEX) {
        JournalOutputEntry *e = &j->pJournalOutputs[m->wAuditJournal];
        e->pszTarget = m->szAuditPath;
        // Copied like the card shadows, since releaseTables frees each pszTemp.
        e->pszTemp = strdup(m->pszAuditShadow);
        e->wStatus = LVX_JOURNAL_STATUS_STARTED;
        e->wOnSuccess = 0;
    }
    sendRequest(run, LVX_JOURNAL_OP_START, 0);
    j->bJournalOpen = 1;
    return 1;
}

// The status is stored before the request goes out, and the index sent with it tells the plug-in
// which output entry changed.
extern "C" int UpdateQ9FileJournal(THREADPARAM *run, uint16_t status, uint16_t journalIndex) {
    if (!run || !run->journal.bJournalOpen || journalIndex == LVX_JOURNAL_NO_INDEX) return 1;
    JournalBlock *j = &run->journal;
    // An index beyond the table would make the plug-in read outside it.
    if (journalIndex >= j->wJournalOutputs || !j->pJournalOutputs) return 1;
    j->pJournalOutputs[journalIndex].wStatus = status;
    sendRequest(run, LVX_JOURNAL_OP_UPDATE, journalIndex);
    return 1;
}

extern "C" int TerminateQ9FileJournal(THREADPARAM *run) {
    if (!run || !run->journal.bJournalOpen) return 1;
    // Sent before the release, because the request points at the tables.
    sendRequest(run, LVX_JOURNAL_OP_END, 0);
    releaseTables(&run->journal);
    // Closed, so that a second end or a late update cannot touch the released tables.
    run->journal.bJournalOpen = 0;
    return 1;
}
