// Sections of the report log (see report_sections.h). Values are looked up and formatted before
// gmtLauncherLog is taken; under it only the buffer is filled and the file written.
#include "launcher/report_sections.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/report_log.h"
#include "core/thread_param.h"
#include "core/watch_table.h"
#include "core/status_record.h"
#include "core/launcher_locks.h"

namespace {

const char kVersionText[] = "1.0";
const char kNoticeText[] = "Report of the launcher's configuration, start-up and map runs.";

// Room for a directory taken from the longest card name.

std::string Key(const char *key) {
    // The returned string is built before this buffer goes out of scope, so callers may keep the
    // text after Key returns.
    char text[LLOG_KEY_TEXT_SIZE];
    return LLogGetKeyText(key, text);
}

// The bundle text of key used as a printf format.
std::string Format(const char *key, ...) {
    // The text found under key decides how the variable arguments are read, so each conversion in
    // it must match the type and order the caller passes (here int or const char *). Changing
    // either side alone is undefined behaviour. Results longer than 1023 characters are cut by
    // vsnprintf.
    char format[LLOG_KEY_TEXT_SIZE];
    LLogGetKeyText(key, format);
    char out[1024];
    va_list ap;
    va_start(ap, key);
    vsnprintf(out, sizeof out, format, ap);
    va_end(ap);
    return out;
}

void Newlines(int n) {
    for (int i = 0; i < n; ++i) LLogAppend("\n");
}

// A key without arguments: its text unchanged, then n line ends.
void AppendPlain(const char *key, int n) {
    LLogAppend(Key(key).c_str());
    Newlines(n);
}

// ctime_r's text without its line end.
std::string LocalTimeText(time_t t) {
    char buf[64] = {0};
    // ctime_r gives null for a time it can't express as a calendar date; the caller then gets an
    // empty text. The 64 bytes are well above the 26 the function needs.
    if (!ctime_r(&t, buf)) return "";
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    return buf;
}

std::string Now() { return LocalTimeText(time(nullptr)); }

// Lists are built with ", " after every item; the last one goes.
void DropLastTwo(std::string &list) {
    // size() is unsigned, so a shorter list is cleared instead of letting size() - 2 wrap round.
    // "a, b, " becomes "a, b". The bundle texts used as list items must therefore end with their
    // own two separator characters, or a part of the last item is lost.
    if (list.size() < 2)
        list.clear();
    else
        list.erase(list.size() - 2);
}

std::string EverySec(uint32_t count, uint32_t interval) {
    // A count of 0 means no retries, so the interval is not shown. Otherwise the count goes in
    // first and the interval second, which the bundle text has to follow.
    if (count == 0) return sznone;
    return Format("LnchLogEverySec", (int)count, (int)interval);
}

const char *YesNo(uint32_t flag) { return flag ? szyes : szno; }

// 0 is no, 1 is yes, and any other value is shown as "if empty".
std::string DeleteText(uint16_t wDelete) {
    if (wDelete == 0) return szno;
    if (wDelete == 1) return szyes;
    return Key("LnchLogIfEmpty");
}

// Only 1 to 4 have their own text; 0 and everything above 4 share the highest one.
std::string PriorityText(uint16_t priority) {
    switch (priority) {
    case 1: return Key("LnchLogPriLowest");
    case 2: return Key("LnchLogPriBelowNorm");
    case 3: return Key("LnchLogPriNormal");
    case 4: return Key("LnchLogPriAboveNorm");
    default: return Key("LnchLogPriHighest");
    }
}

std::string TraceText(const EXEOPTS &eo) {
    // Tracing that is switched on with no kind selected still counts as none. Past this test at
    // least one item goes into the list.
    if (!eo.bTraceOn || !(eo.bTraceInputs || eo.bTraceOutputs || eo.bTraceSummary)) return sznone;
    std::string list;
    if (eo.bTraceInputs) list += Key("LnchLogTraceInput");
    if (eo.bTraceOutputs) list += Key("LnchLogTraceOutput");
    if (eo.bTraceSummary) list += Key("LnchLogTraceSummary");
    DropLastTwo(list);
    return list;
}

std::string ValidationText(const EXEOPTS &eo) {
    // Other non-zero values don't count here, unlike the two flags beside it, where any non-zero
    // value does.
    bool restrict = eo.dwValidationRestrict == 1; // 1 ignores restrictions
    if (!eo.bValidationOn || !(restrict || eo.bIgnorePresentation || eo.bIgnoreSize)) return sznone;
    std::string list;
    if (restrict) list += Key("LnchLogIgnoreRest");
    if (eo.bIgnorePresentation) list += Key("LnchLogIgnorePres");
    if (eo.bIgnoreSize) list += Key("LnchLogIgnoreSize");
    DropLastTwo(list);
    return list;
}

std::string WorkAreaText(const EXEOPTS &eo) {
    std::string text;
    if (eo.dwWorkFileKind == LVX_WORK_MEMORY) {
        text = Key("LnchLogWorkInMem");
    } else if (eo.dwWorkFileKind == LVX_WORK_UNIQUE) {
        text = Key("LnchLogWorkUnique");
    } else {
        // The delete remark belongs to the default kind alone; bDeleteWorkFiles has no effect on
        // the text for memory or unique work files.
        text = Key("LnchLogWorkDefault");
        if (eo.bDeleteWorkFiles) text += Key("LnchLogWorkDelete");
    }
    // The name fields are fixed-size arrays that might be filled to the last byte without a NUL.
    // strnlen keeps the read inside the array; the other fixed fields in this code are copied the
    // same way.
    std::string dir(eo.szWorkDir, strnlen(eo.szWorkDir, sizeof eo.szWorkDir));
    // A directory is named only when the setting is in effect: not for work in memory, not when
    // the map's own directory is used, and not when the field is empty.
    if (eo.dwWorkFileKind != LVX_WORK_MEMORY && !eo.bWorkInMapDir && !dir.empty()) text += Key("LnchLogWorkIn") + dir;
    return text;
}

std::string LevelText(uint32_t level) {
    // The position in the table is the level itself, so level 2 gives LnchLogAuditOnError. A new
    // level needs both a new entry here and a higher limit in the test below.
    static const char *const kKeys[] = {"LnchLogAuditNever", "LnchLogAuditAlways", "LnchLogAuditOnError",
                                        "LnchLogAuditOnWarn"};
    // A level outside 0..3 shows its number, so that a bad setting is visible.
    if (level > 3) return std::to_string(level);
    return Key(kKeys[level]);
}

// Builds several lines in one string, which LLogCfg writes as a single value. t may be null, as
// WatchSlot gives for an index outside the table; the location from the settings is then used.
std::string AuditText(const EVENT_TRIGGER &et, const TIMETORUN *t) {
    const EXEOPTS &eo = et.eo;
    if (!eo.bAuditOn) return sznone;
    std::string text;
    // The level is in the low 16 bits: 0x00010002 is shown as level 2. AppendPathWarnings applies
    // the same mask, and the two must stay in step.
    text += Format("LnchLogBurstData", LevelText(eo.dwAuditData & 0xFFFFu).c_str()) + "\n";
    text += Format("LnchLogBurstExecution", LevelText(eo.dwAuditBurst).c_str()) + "\n";
    text += Format("LnchLogSummaryExe", LevelText(eo.dwAuditSummary).c_str()) + "\n";
    text += Format("LnchLogDataSettings", LevelText(eo.dwAuditDataSettings).c_str()) + "\n";
    text += Format("LnchLogMapSettings", LevelText(eo.dwAuditMapSettings).c_str()) + "\n";
    if (eo.bAuditAppend) text += Key("LnchLogAuditAppend") + "\n";
    if (eo.bAuditUnique) text += Key("LnchLogAuditUnique") + "\n";
    std::string location(eo.szAuditLocation, strnlen(eo.szAuditLocation, sizeof eo.szAuditLocation));
    if (!eo.bAuditInMapDir && !location.empty()) {
        text += Key("LnchLogAuditIn");
        // The path held in the watch's slot takes the place of the configured one when there is
        // one, but the configured one must be non-empty for the line to appear at all.
        text += (t && t->pszAuditPath) ? std::string(t->pszAuditPath) : location;
    }
    return text;
}

// The codes don't follow the size of the unit: 4 is seconds, 1 minutes, 2 hours. AlignmentText
// uses the same codes, with 3 for days, while PendingExpiryText has a numbering of its own.
std::string IntervalUnitText(uint16_t unit) {
    switch (unit) {
    case 4: return Key("LnchLogTimeSeconds");
    case 1: return Key("LnchLogTimeMinutes");
    case 2: return Key("LnchLogTimeHours");
    default: return Key("LnchLogTimeDays");
    }
}

// Tells whether at least one input card is a trigger. The card count is used only once the array
// is known to be there.
bool AnyTriggerInput(const EVENT_TRIGGER &et) {
    if (!et.pInputCards) return false;
    for (uint16_t i = 0; i < et.wNumInputs; ++i)
        if (et.pInputCards[i].bTrigger) return true;
    return false;
}

// The time-event text; false when the watch has no time event.
bool TimeText(const EVENT_TRIGGER &et, std::string *text) {
    const TIME_TRIGGER &tt = et.tt;
    // Bit 0 marks an event that happens once. It is tested before the interval, so such an event
    // counts as timed even when wInterval is 0.
    if (tt.dwTimeOptions & 1u) {
        *text = Key("LnchLogTimeOnce");
        return true;
    }
    // Without the once bit, an interval of 0 means there is no time event. The false result makes
    // LLogCfg leave out the start and omit lines.
    if (tt.wInterval == 0) {
        *text = sznone;
        return false;
    }
    char every[128];
    snprintf(every, sizeof every, "%d %s", (int)tt.wInterval, IntervalUnitText(tt.wIntervalUnit).c_str());
    *text = Key("LnchLogTimeEvery") + every;
    if (tt.bSkipIfBusy) *text += Key("LnchLogTimeSkip");
    // The extra remark depends on the input cards, not on the time settings: it is added when the
    // watch also has a trigger input.
    if (AnyTriggerInput(et)) *text += Key("LnchLogTimeAll");
    return true;
}

// The fields shown are those smaller than the interval's unit. With unit 2, minute 5 and second 30
// the text ends in "05:30"; with unit 3 the hour stands in front of them. A once-only event and an
// interval in seconds have no such point and give an empty string.
std::string AlignmentText(const TIME_TRIGGER &tt) {
    if (tt.dwTimeOptions & 1u) return "";
    std::string on = Key("LnchLogTimeOnThe");
    char buf[256];
    switch (tt.wIntervalUnit) {
    case 3:
        snprintf(buf, sizeof buf, " %s %02d:%02d:%02d", on.c_str(), (int)tt.wOnTheHour, (int)tt.wOnTheMinute,
                 (int)tt.wOnTheSecond);
        return buf;
    case 2:
        snprintf(buf, sizeof buf, " %s %02d:%02d", on.c_str(), (int)tt.wOnTheMinute, (int)tt.wOnTheSecond);
        return buf;
    case 1:
        snprintf(buf, sizeof buf, " %s %02d", on.c_str(), (int)tt.wOnTheSecond);
        return buf;
    default: return "";
    }
}

std::string OmitText(const TIME_TRIGGER &tt) {
    static const char *const kDays[] = {"LnchLogDayMon", "LnchLogDayTue", "LnchLogDayWed", "LnchLogDayThu",
                                        "LnchLogDayFri", "LnchLogDaySat", "LnchLogDaySun"};
    std::string list;
    // Bit 0 is Monday and bit 6 Sunday, so 0x60 lists Saturday and Sunday. The day texts bring
    // their own separator, while the hours below add ", " themselves; DropLastTwo relies on both.
    for (int d = 0; d < 7; ++d)
        if (tt.wOmitDays & (1u << d)) list += Key(kDays[d]);
    std::string am = Key("LnchLogTimeAM"), pm = Key("LnchLogTimePM");
    for (int h = 0; h < 24; ++h) {
        if (!(tt.dwOmitHours & (1u << h))) continue;
        // Turns a 0 to 23 hour into a 12-hour one, where 0 and 12 both show as 12. Bits 0, 12 and
        // 13 give 12 with the AM text, then 12 and 1 with the PM text.
        int clock = h % 12 == 0 ? 12 : h % 12;
        list += std::to_string(clock) + (h < 12 ? am : pm) + ", ";
    }
    if (list.empty()) return sznone;
    DropLastTwo(list);
    return list;
}

std::string PendingExpiryText(const EVENT_TRIGGER &et) {
    if (et.wPendingExpiry == 0) return sznone;
    // Unit 0 is hours, 1 is minutes and any other value is seconds.
    std::string unit = et.wPendingExpiryUnit == 0   ? Key("LnchLogHrs")
                       : et.wPendingExpiryUnit == 1 ? Key("LnchLogMinutes")
                                                    : Key("LnchLogSeconds");
    char buf[256];
    snprintf(buf, sizeof buf, "%d %s", (int)et.wPendingExpiry, unit.c_str());
    return buf;
}

// Gives null for an index at or past GALV_MAX_WATCHES instead of reading beyond ttr, so users of
// the result have to test it.
const TIMETORUN *WatchSlot(uint32_t watch) { return watch < GALV_MAX_WATCHES ? &ttr[watch] : nullptr; }

// The masked display name of card slot `slot` of a watch, else the stored name.
const char *CardName(const TIMETORUN *t, uint32_t slot, const char *stored) {
    // Each level is tested because the slot, its name table and a single entry can be missing
    // independently; an empty masked name counts as missing. The result points into existing
    // storage and is not a copy, so it must not outlive the slot or the card.
    if (t && t->pCardNames && t->pCardNames[slot] && t->pCardNames[slot][0]) return t->pCardNames[slot];
    return stored;
}

void AppendCardLine(const std::string &label, uint16_t cardType, const char *name) {
    char type[64];
    LLogGetDataType(type, cardType);
    LLogAppendf("%s\t%s: %s\n", label.c_str(), type, name ? name : "");
}

// One checked directory of the start-up path warnings.
void CheckDirectory(const char *dir, uint32_t watch, uint16_t kind) {
    // An empty directory means there is nothing to check, so no warning is given.
    if (!dir || !dir[0]) return;
    // Any name that starts with a dot is reported as relative without looking at the disk. A
    // relative name such as "maps/in" passes this test and is looked up from the current
    // directory.
    if (dir[0] == '.') {
        ReportRelativePathWarning(dir, watch, kind);
        return;
    }
    if (access(dir, F_OK) != 0) ReportUnknownPathWarning(dir, watch, kind);
}

void CheckParentOf(const char *path, size_t width, uint32_t watch, uint16_t kind) {
    std::string copy(path, strnlen(path, width));
    // The buffer has room for the whole path and its NUL, as the directory part is cut from that
    // path. It is handed on through c_str(), so the zero bytes left at its end don't count as part
    // of the name.
    std::string dir(copy.size() + 1, '\0');
    GetDirectoryFromPath(copy.c_str(), dir.data());
    CheckDirectory(dir.c_str(), watch, kind);
}

// Checks the directories a watch will use; LLogStartUp calls it with its section already open. The
// last argument of each check says where the path came from: 1 input card, 2 output card, 3 audit,
// 4 work area, 5 trace.
void AppendPathWarnings(const EVENT_TRIGGER &et, uint32_t watch) {
    if (et.pInputCards)
        for (uint16_t i = 0; i < et.wNumInputs; ++i) {
            const MAPINPUTCARDS &c = et.pInputCards[i];
            if (c.wCardType == LVX_CARD_FILE && !c.bTrigger)
                CheckParentOf(c.szCardName, sizeof c.szCardName, watch, 1);
        }
    if (et.pOutputCards)
        for (uint16_t j = 0; j < et.wNumOutputs; ++j) {
            const MAPOUTPUTCARDS &c = et.pOutputCards[j];
            if (c.wCardType == LVX_CARD_FILE) CheckParentOf(c.szCardName, sizeof c.szCardName, watch, 2);
        }
    const EXEOPTS &eo = et.eo;
    // With all audit levels at 0 the audit location is not checked, even if auditing is switched
    // on.
    bool auditWritten = (eo.dwAuditData & 0xFFFFu) != 0 || eo.dwAuditBurst != 0 || eo.dwAuditSummary != 0 ||
                        eo.dwAuditMapSettings != 0 || eo.dwAuditDataSettings != 0;
    if (eo.bAuditOn && !eo.bAuditInMapDir && !eo.bAuditInMemory && auditWritten)
        CheckParentOf(eo.szAuditLocation, sizeof eo.szAuditLocation, watch, 3);
    if (!eo.bWorkInMapDir && eo.dwWorkFileKind != LVX_WORK_MEMORY) {
        // The work setting is itself a directory, so it is checked directly; the card, audit and
        // trace settings name files, and for those the parent is checked.
        std::string dir(eo.szWorkDir, strnlen(eo.szWorkDir, sizeof eo.szWorkDir));
        CheckDirectory(dir.c_str(), watch, 4);
    }
    if (eo.bTraceOn && !eo.bTraceInMapDir && (eo.bTraceInputs || eo.bTraceOutputs || eo.bTraceSummary))
        CheckParentOf(eo.szTraceLocation, sizeof eo.szTraceLocation, watch, 5);
}

} // namespace

extern "C" {

int LLogHeader(void) {
    // wLLogType is a set of section bits. With none set the report is off and not even the header
    // is written.
    if (wLLogType == 0) return 0;
    static const struct {
        uint16_t bit;
        const char *key;
    } kSections[] = {{LLOG_CONFIG, "LnchLogConfig"},
                     {LLOG_STARTUP, "LnchLogStartup"},
                     {LLOG_MAP_ERRORS, "LnchLogErrors"},
                     {LLOG_MAP_WARNINGS, "LnchLogWarnings"},
                     {LLOG_EXIT_STATS, "LnchLogExit"}};
    std::string list;
    for (const auto &s : kSections)
        if (wLLogType & s.bit) list += Key(s.key);
    DropLastTwo(list);
    std::string started = Now();

    // In each section writer here, no return lies between LLogBeginSection and LLogEndSection.
    // Keep it so when adding a case: tests that may give up belong before the begin call, as a
    // path that skipped the end would leave the section open.
    LLogBeginSection();
    LLogAppendf("***\t\t%s %s\n\n", szAppName, szTitleName);
    LLogAppendKey("LnchLogVersion", 0, kVersionText);
    LLogAppendf("\n\t\t%s\n\n", kNoticeText);
    LLogAppendKey("LnchLogStarted", 1, started.c_str());
    LLogAppendKey("LnchLogComputer", 2, szComputerName);
    LLogAppendKey("LnchLogLogging", 2, list.c_str());
    AppendPlain("LnchLogNote", 2);
    LLogAppendSeparator();
    LLogEndSection();
    return 1;
}

// Called once per watch. Index 0 also writes the heading and the time, so it has to come first,
// and LLogConfigEnd follows after the last watch. Gives 0 without writing when the section is off
// or watch is null.
int LLogCfg(EVENT_TRIGGER *watch, const char *systemFileName, const char *systemName, uint32_t watchIndex) {
    if (!(wLLogType & LLOG_CONFIG)) return 0;
    if (!watch) return 0;
    const EVENT_TRIGGER &et = *watch;
    const TIMETORUN *t = WatchSlot(watchIndex);

    std::string delay = sznone;
    if (et.dwMapDelay != 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "%d ms.", (int)et.dwMapDelay);
        delay = buf;
    }
    std::string expiry = PendingExpiryText(et);
    std::string priority = PriorityText(et.wPriority);
    std::string mapRetries = EverySec(et.nMapRetries, et.nMapRetryInterval);
    // Eight pages of 64 KiB are shown as "8 X 64K".
    char paging[64];
    snprintf(paging, sizeof paging, "%d X %dK", (int)et.eo.wPageCount, (int)et.eo.wPageSizeKiB);
    std::string trace = TraceText(et.eo);
    std::string validation = ValidationText(et.eo);
    std::string work = WorkAreaText(et.eo);
    std::string timeText;
    // start, alignment and omit stay empty when this is false, and the section then shows a single
    // "none" line in their place.
    bool timed = TimeText(et, &timeText);
    std::string start, alignment, omit;
    if (timed) {
        start = Format("LnchLogTimeAfter", (int)et.tt.wAfterHours, (int)et.tt.wAfterMinutes, (int)et.tt.wAfterSeconds);
        alignment = AlignmentText(et.tt);
        omit = OmitText(et.tt);
    }
    std::string audit = AuditText(et, t);
    std::string now = watchIndex == 0 ? Now() : std::string();
    std::string component(et.szComponent, strnlen(et.szComponent, sizeof et.szComponent));
    std::string mapFile(et.szMapFile, strnlen(et.szMapFile, sizeof et.szMapFile));

    LLogBeginSection();
    if (watchIndex == 0) {
        AppendPlain("LnchLogConfiguration", 2);
        LLogAppendKey("LnchLogCfgTime", 2, now.c_str());
    }
    LLogAppend(szLLogCfgSep);
    LLogAppend("\n\n");
    // Watches count from 0 in the code and from 1 in the report; cards are treated the same way
    // below.
    LLogAppendKey("LnchLogWatch", 1, (int)(watchIndex + 1));
    LLogAppendKey("LnchLogGSLFile", 1, systemFileName ? systemFileName : "");
    LLogAppendKey("LnchLogSystem", 1, systemName ? systemName : "");
    LLogAppendKey("LnchLogComponent", 1, component.c_str());
    LLogAppendKey("LnchLogMapName", 2, mapFile.c_str());

    LLogAppendKey("LnchLogPriority", 1, priority.c_str());
    LLogAppendKey("LnchLogMapDelay", 1, delay.c_str());
    LLogAppendKey("LnchLogPendingExp", 1, expiry.c_str());
    LLogAppendKey("LnchLogMapRetries", 2, mapRetries.c_str());
    LLogAppendKey("LnchLogPaging", 2, paging);
    LLogAppendKey("LnchLogTrace", 2, trace.c_str());
    LLogAppendKey("LnchLogValidation", 1, validation.c_str());
    LLogAppendKey("LnchLogStopOnFirst", 2, szyes);
    LLogAppendKey("LnchLogWorkArea", 2, work.c_str());
    LLogAppendKey("LnchLogMaxInst", 2, (int)et.wMaxInstances);
    LLogAppendKey("LnchLogInitHigh", 1, (unsigned)et.dwInitPendingHigh);
    LLogAppendKey("LnchLogInitLow", 2, (unsigned)et.dwInitPendingLow);

    if (timed) {
        LLogAppendKey("LnchLogTimeTrigger", 1, timeText.c_str());
        LLogAppendKey("LnchLogTimeTriggerStart", 1, start.c_str(), alignment.c_str());
        LLogAppendKey("LnchLogTimeTriggerOmit", 2, omit.c_str());
    } else {
        LLogAppendKey("LnchLogTimeTrigger", 2, sznone);
    }

    if (et.pInputCards)
        for (uint16_t i = 0; i < et.wNumInputs; ++i) {
            const MAPINPUTCARDS &c = et.pInputCards[i];
            std::string label = Format(c.bTrigger ? "LnchLogInInputTrig" : "LnchLogInInput", (int)i + 1);
            AppendCardLine(label, c.wCardType, CardName(t, i, c.szCardName));
            LLogAppendKey("LnchLogRollback", 0, YesNo(c.dwRollback));
            LLogAppendKey("LnchLogDelete", 0, DeleteText(c.wDelete).c_str());
            LLogAppendKey("LnchLogReuseWF", 1, YesNo(c.bReuseWorkFile));
            LLogAppendKey("LnchLogRetries", 2, EverySec(c.nRetries, c.nRetryInterval).c_str());
        }
    if (et.pOutputCards)
        for (uint16_t j = 0; j < et.wNumOutputs; ++j) {
            const MAPOUTPUTCARDS &c = et.pOutputCards[j];
            std::string label = Format("LnchLogOutOutput", (int)j + 1);
            // Display names lie in one table with the inputs first, so the outputs start at
            // wNumInputs: with two inputs, the first output has slot 2.
            AppendCardLine(label, c.wCardType, CardName(t, (uint32_t)et.wNumInputs + j, c.szCardName));
            LLogAppendKey("LnchLogRollback", 0, YesNo(c.dwRollback));
            LLogAppendKey("LnchLogDelete", 0, DeleteText(c.wDelete).c_str());
            LLogAppendKey("LnchLogAppend", 1, YesNo(c.bAppend));
            LLogAppendKey("LnchLogRetries", 2, EverySec(c.nRetries, c.nRetryInterval).c_str());
        }
    LLogAppendKey("LnchLogAuditFile", 2, audit.c_str());
    LLogEndSection();
    return 1;
}

// Closes the configuration part. LLogCfg writes no separator after a watch, so this call supplies
// the one that follows them all.
int LLogConfigEnd(void) {
    if (!(wLLogType & LLOG_CONFIG)) return 0;
    LLogBeginSection();
    LLogAppendSeparator();
    LLogEndSection();
    return 1;
}

int LLogStartUp(uint32_t success) {
    // Set before the section bit is tested, so it records that start-up reporting was reached even
    // when this section is switched off.
    gbLLogStartupWritten = 1;
    if (!(wLLogType & LLOG_STARTUP)) return 0;
    std::string state = Key(success ? "LnchLogStartupSuccess" : "LnchLogStartupFailure");
    std::string now = Now();

    LLogBeginSection();
    AppendPlain("LnchLogStartupStatus", 2);
    LLogAppendKey("LnchLogStartupState", 1, state.c_str());
    LLogAppendKey("LnchLogCfgTime", 2, now.c_str());
    if (success) {
        // The path checks are made after a successful start only; a failed one goes straight to
        // its error list.
        for (uint32_t w = 0; w < se.dwCount; ++w) {
            const EVENT_TRIGGER *et = GetWatchEvent(w);
            if (et) AppendPathWarnings(*et, w);
        }
        // What start-up refused without stopping (a watch, a service) is listed as well.
        if (dwLLogSUerrCnt != 0 && pLLogSUerr) {
            AppendPlain("LnchLogStartupErrors", 1);
            LLogAppendStartupErrors(0);
            LLogAppend("\n");
        }
    } else {
        AppendPlain("LnchLogStartupErrors", 1);
        // A failure with no recorded error, or with no list to read, gets the memory text, so that
        // the heading is not left without a reason.
        if (dwLLogSUerrCnt == 0 || !pLLogSUerr)
            AppendPlain("LnchLogStartupMemory", 1);
        else
            LLogAppendStartupErrors(0);
        LLogAppend("\n");
    }
    LLogAppendSeparator();
    LLogEndSection();
    return 1;
}

namespace {
// The cause of a run that ended before its map ran, for the next section this thread writes.
thread_local std::string tRunCause;

// The error detail of a failed run (an exit's text, or the XML module's list of reports), one
// indented line per line of the text so that no line of it can pass for a line of the section.
void AppendRunDetail(const char *text, uint32_t length) {
    // Reading ends at length or at an earlier NUL, so the text needs no terminator. Line ends at
    // the very end are dropped first, as the function adds its own blank line.
    size_t n = strnlen(text, length);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    std::string out("Detail:\n");
    for (size_t pos = 0; pos < n;) {
        // Splits at '\n' and drops one '\r' before it. "a\r\n\nb\n" gives an indented a, an empty
        // line and an indented b; empty lines get no indent.
        size_t eol = pos;
        while (eol < n && text[eol] != '\n') ++eol;
        size_t end = eol;
        if (end > pos && text[end - 1] == '\r') --end;
        if (end > pos) out.append("    ").append(text + pos, end - pos);
        out += '\n';
        pos = eol + 1;
    }
    out += '\n';
    LLogAppend(out.c_str());
}
}  // namespace

// Copies the cause for the calling thread, so it has to be called on the same thread that later
// calls LLogWarningsAndErrors. A second call replaces the first, and null clears it.
void LLogSetRunCause(const char *cause) { tRunCause = cause ? cause : ""; }

int LLogWarningsAndErrors(struct THREADPARAM *run, int32_t elapsedMilliseconds, uint32_t isError,
                          uint16_t returnCode) {
    // The cause is taken before any of the early returns. Otherwise a run whose section is not
    // written would leave its cause behind for the next run on this thread. The clear() is needed
    // because a moved-from string may still hold text.
    const std::string cause = std::move(tRunCause);
    tRunCause.clear();
    if (gnStopLauncher) return 0;
    uint16_t bit = isError ? LLOG_MAP_ERRORS : LLOG_MAP_WARNINGS;
    if (!(wLLogType & bit) || !run) return 0;

    // Slot, watch and map record may each be missing; their lines are then written with empty
    // values so that the section keeps its shape.
    const TIMETORUN *t = WatchSlot(run->dwWatch);
    const EVENT_TRIGGER *et = GetWatchEvent(run->dwWatch);
    MAPSTORUN *rec = run->pMapsToRun;
    std::string system = t ? std::string(t->szSystem, strnlen(t->szSystem, sizeof t->szSystem)) : "";
    std::string component = et ? std::string(et->szComponent, strnlen(et->szComponent, sizeof et->szComponent)) : "";
    std::string mapPath = rec ? std::string(rec->szMapPath, strnlen(rec->szMapPath, sizeof rec->szMapPath)) : "";
    // The run's own start time: the section is written after the run's cleanup, so the time of
    // writing would say when the run ended, not when it began.
    std::string started = LocalTimeText(run->tStart ? (time_t)run->tStart : time(nullptr));
    char seconds[32];
    LLogGetSeconds(elapsedMilliseconds, seconds);
    char status[100] = {0};
    // The status text comes from run->wRc, while the number printed beside it is the returnCode
    // argument, so a caller has to keep the two in agreement.
    LLogReturnMsg(run->wRc, status, (int)sizeof status);

    LLogBeginSection();
    AppendPlain(isError ? "LnchLogMapError" : "LnchLogMapWarning", 2);
    LLogAppendKey("LnchLogSystem", 1, system.c_str());
    LLogAppendKey("LnchLogComponent", 1, component.c_str());
    LLogAppendKey("LnchLogMapName", 1, mapPath.c_str());
    LLogAppendKey("LnchLogMapStartTime", 1, started.c_str());
    LLogAppendKey("LnchLogStartInstance", 1, (unsigned)run->dwRunNumber);
    LLogAppendKey("LnchLogRunTime", 1, seconds);
    const bool detail = isError && rec && rec->pOutput && rec->dwOutputLen;
    // The code is shown as a signed 16-bit number, so 65535 appears as -1. The 2 or 1 depends on
    // whether a cause or detail follows; likewise the cause adds a blank line only when no detail
    // comes after it, as AppendRunDetail ends with one.
    LLogAppendKey("LnchLogMapReturn", cause.empty() && !detail ? 2 : 1, (int)(int16_t)returnCode, status);
    if (!cause.empty()) LLogAppendf("Cause: %s\n%s", cause.c_str(), detail ? "" : "\n");
    if (detail) AppendRunDetail(rec->pOutput, rec->dwOutputLen);

    uint16_t count = rec ? RunCardCount(rec) : 0;
    CARDINFO *cards = rec ? rec->mlo.lpCards : nullptr;
    // A single card numbered above 65534 is a placeholder and not a real card, so the run is
    // reported as having no sources, just as when there is no map record.
    if (!rec || (count == 1 && cards && cards[0].wCardNo > 65534)) {
        AppendPlain("LnchLogMapNoSources", 2);
    } else if (cards) {
        // Outputs have their own counter, while an input shows its position in the whole list.
        // Input, input, output gives 1, 2 and 1; the input numbers run on without gaps only if the
        // inputs come first.
        int output = 0;
        for (uint16_t i = 0; i < count; ++i) {
            CARDINFO &c = cards[i];
            std::string text(c.szCardText, strnlen(c.szCardText, sizeof c.szCardText));
            // A masked text, where the run has one for this card, replaces the stored text, so the
            // log shows the masked form. The audit line below prefers its masked name in the same
            // way.
            AliasCopyPair *pair = GetAliasPair(rec, &c, 0);
            if (pair && pair->pszMaskedText) text = pair->pszMaskedText;
            char type[64];
            LLogGetDataType(type, c.wCardType);
            if (c.bCardFlags & LVX_CARD_INPUT)
                LLogAppendKey("LnchLogMapInput", 1, (int)i + 1, type, text.c_str());
            else
                LLogAppendKey("LnchLogMapOutput", 1, ++output, type, text.c_str());
        }
    }
    LLogAppend("\n");

    // Only the summary and data levels decide this line; with both at 0 the audit is shown as
    // none.
    if (!rec || (rec->dwAuditSummary == 0 && rec->dwAuditData == 0))
        LLogAppendKey("LnchLogMapAudit", 2, sznone);
    else
        LLogAppendKey("LnchLogMapAudit", 2, rec->pszMaskedAudit ? rec->pszMaskedAudit : rec->szAuditPath);
    LLogAppendSeparator();
    LLogEndSection();
    return 1;
}

// Shares the section bit of the map errors. An index without a watch still gets its section, with
// an empty map name, so the refusal is not lost.
int LLogRefusedTrigger(uint32_t watchIndex, const char *name, const char *reason) {
    if (!(wLLogType & LLOG_MAP_ERRORS)) return 0;
    const EVENT_TRIGGER *et = GetWatchEvent(watchIndex);
    std::string mapPath = et ? std::string(et->szMapFile, strnlen(et->szMapFile, sizeof et->szMapFile)) : "";
    LLogBeginSection();
    LLogAppendf("Trigger file refused: %s\n", reason ? reason : "");
    LLogAppendf("File: %s\n", name ? name : "");
    LLogAppendf("Watch %u, map: %s\n", (unsigned)(watchIndex + 1), mapPath.c_str());
    LLogAppendSeparator();
    LLogEndSection();
    return 1;
}

// out must hold at least 15 bytes: the largest value, 4294967295, gives "49710:06:28:15" and a
// NUL. Null text counts as 0, and the number is reduced to 32 bits.
int FormatTimeString(const char *text, char *out) {
    unsigned long n = (uint32_t)atol(text ? text : "0");
    unsigned long days = n / 86400;
    if (days != 0) n %= 86400;
    unsigned long hours = n / 3600, minutes = (n % 3600) / 60, seconds = n % 60;
    // The leading unit decides the form: 90061 gives "1:01:01:01", 3725 gives " 1:02:05" and 65
    // gives " 1:05". Without days, the first number is padded to two places with a space.
    if (days != 0)
        sprintf(out, "%lu:%02lu:%02lu:%02lu", days, hours, minutes, seconds);
    else if (hours != 0)
        sprintf(out, "%2lu:%02lu:%02lu", hours, minutes, seconds);
    else
        sprintf(out, "%2lu:%02lu", minutes, seconds);
    return 1;
}

int LLogExitStatistics(void) {
    if (!(wLLogType & LLOG_EXIT_STATS)) return 0;
    time_t now = time(nullptr);
    std::string nowText = LocalTimeText(now);
    // Goes through decimal text because FormatTimeString takes a string. The single padding space
    // it may put in front is skipped, so 65 seconds reads "1:05".
    auto duration = [](uint32_t secs) {
        char dec[16], out[32];
        snprintf(dec, sizeof dec, "%u", secs);
        FormatTimeString(dec, out);
        return std::string(out[0] == ' ' ? out + 1 : out);
    };
    std::string upTime = duration((uint32_t)now - galvStat.dwStartTime);
    std::string okTime = duration(galvStat.dwRunTimeOk);

    LLogBeginSection();
    AppendPlain("LnchLogExitStatus", 2);
    LLogAppendKey("LnchLogCfgTime", 2, nowText.c_str());
    LLogAppendKey("LnchLogUpTime", 1, upTime.c_str());
    LLogAppendKey("LnchLogTotalMaps", 1, (unsigned)galvStat.dwMapsStarted);
    LLogAppendKey("LnchLogFailures", 1, (unsigned)galvStat.dwMapFailures);
    LLogAppendKey("LnchLogSuccessTime", 1, okTime.c_str());
    LLogEndSection();
    return 1;
}

} // extern "C"
