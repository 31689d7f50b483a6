/*
 * Writes the map settings and the card settings of a run as elements of its audit log.
 * DoMapSettings and DoCardSettings first test that the audit is open and that their mode wants
 * output under the stored return code and warning mask, so run->wRc must be set before either is
 * called. They then walk the run record and write text strictly in document order; a tag opened by
 * one write is closed by a later one, so moving a call breaks the nesting. Stored numbers become
 * words through small name functions, and paths are masked and escaped before they are written.
 */
#include "cardio/audit_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cardio/adapter_data.h"
#include "cardio/audit_log.h"
#include "cardio/io_state.h"
#include "core/map_run_record.h"
#include "platform/adapters/adapter_catalogue.h"

namespace {

// Any value other than 1 to 3, including 0, reads as Never, so a mode that is not known here still
// yields a valid attribute.
const char *RunModeName(uint32_t mode) {
  switch (mode) {
    case 1: return "Always";
    case 2: return "OnError";
    case 3: return "OnWarningOrError";
    default: return "Never";
  }
}

// Takes the bare mode number. A word that carries flags above it, such as dwAuditData, has to be
// cut to its low 16 bits first, or the switch falls through to Never.
const char *BurstModeName(uint32_t mode) {
  switch (mode) {
    case 1: return "Always";
    case 2: return "OnBurstError";
    case 3: return "OnBurstWarningOrError";
    default: return "Never";
  }
}

// Directory and file parts of a shown path, on the heap (freed by the caller).
struct Split {
  // Either both buffers are set or both are null; the constructor never leaves only one of them.
  char *dir = nullptr;
  char *file = nullptr;
  explicit Split(const char *path) {
    if (path == nullptr) path = "";
    // Neither part can be longer than the whole path, so its length plus the terminator is enough
    // for each buffer.
    size_t n = strlen(path) + 1;
    dir = static_cast<char *>(malloc(n));
    file = static_cast<char *>(malloc(n));
    // When one allocation fails the other is released too (free accepts null), and Dir and File
    // then return empty strings, so the audit goes on with blank names.
    if (dir == nullptr || file == nullptr) {
      free(dir);
      free(file);
      dir = file = nullptr;
      return;
    }
    SplitDirectoryAndFile(path, dir, file);
  }
  ~Split() {
    free(dir);
    free(file);
  }
  // The destructor frees both buffers, so a copy would free them a second time.
  Split(const Split &) = delete;
  Split &operator=(const Split &) = delete;
  const char *Dir() const { return dir ? dir : ""; }
  const char *File() const { return file ? file : ""; }
};

// An empty mask counts as no mask. The result points into one of the arguments and is not owned by
// the caller.
const char *Shown(const char *masked, const char *path) {
  return masked != nullptr && masked[0] != '\0' ? masked : path;
}

// The fail bit is tested first, so it wins when both bits are set; with neither set the action is
// Warn.
const char *WarningAction(uint32_t mask, int failBit, int ignoreBit) {
  if (mask & (1u << failBit)) return "Fail";
  if (mask & (1u << ignoreBit)) return "Ignore";
  return "Warn";
}

// Writes the MapAudit element: the modes of the audit's sections first, then where the audit
// itself goes. The low 16 bits of dwAuditData are the burst mode, while LVX_AUDIT_SIZE_WORDING is
// tested on the whole word and only picks the size wording.
void WriteAudit(IoCallbackTable *io, MAPSTORUN *run) {
  AuditWritef(io,
              "<MapAudit switch=\"ON\">\n   <Log executionsummary=\"%s\" databurst=\"%s\" "
              "databurst_sizevalidation=\"%s\" executionburst=\"%s\" mapsettings=\"%s\" datasettings=\"%s\"/>\n",
              RunModeName(run->dwAuditSummary), BurstModeName(run->dwAuditData & 0xFFFFu),
              (run->dwAuditData & LVX_AUDIT_SIZE_WORDING) ? "TooLongTooShort" : "WrongSize",
              BurstModeName(run->dwAuditBurst), RunModeName(run->dwAuditMapSettings),
              RunModeName(run->dwAuditDataSettings));
  // An audit in memory has no directory or file name, so this branch closes MapAudit itself and
  // returns before the path is split.
  if (run->bAuditInMemory) {
    AuditWritef(io, "   <Location type=\"Memory\" action=\"%s\">\n   </Location>\n</MapAudit>\n",
                run->bAuditSized ? "Sized" : "!Sized");
    return;
  }
  Split parts(Shown(run->pszMaskedAudit, run->szAuditPath));
  // The strings made by AuditValue are temporaries that live until the end of this statement, so
  // their c_str pointers hold during the call but must not be kept after it.
  AuditWritef(io,
              "   <Location type=\"File\" action=\"%s\">\n      <Directory type=\"%s\">%s</Directory>\n"
              "      <FileName type=\"%s\" prefix=\"%s\">%s</FileName>\n   </Location>\n</MapAudit>\n\n",
              run->bAuditAppend ? "Append" : "Create", run->eo.bAuditInMapDir ? "Map" : "Custom",
              AuditValue(parts.Dir()).c_str(), run->eo.bAuditDefaultName ? "Default" : "Custom",
              run->bAuditUnique ? "Unique" : "MapName", AuditValue(parts.File()).c_str());
}

// Writes the MapTrace element. The element is OFF only when no trace flag is set and bTraceOn is 0
// as well; with bTraceOn alone it is ON, and the input, output and summary parts each show OFF.
void WriteTrace(IoCallbackTable *io, MAPSTORUN *run) {
  uint8_t flags = run->mlo.byTraceFlags;
  if (flags == 0 && run->eo.bTraceOn == 0) {
    AuditWriteText(io, "<MapTrace switch=\"OFF\"></MapTrace>\n\n");
    return;
  }
  AuditWriteText(io, "<MapTrace switch=\"ON\">\n");
  Split parts(Shown(run->pszMaskedTrace, run->szTracePath));
  AuditWritef(io,
              "   <Location type=\"File\">\n      <Directory type=\"%s\">%s</Directory>\n"
              "      <FileName type=\"%s\">%s</FileName>\n   </Location>\n",
              run->eo.bTraceInMapDir ? "Map" : "Custom", AuditValue(parts.Dir()).c_str(),
              run->eo.bTraceDefaultName ? "Default" : "Custom", AuditValue(parts.File()).c_str());
  static const char kAll[] = "      <Detail type=\"All\">\n      </Detail>\n";
  static const char kCard[] = "      <Detail type=\"Card\">\n         <CardNumber>%d</CardNumber>\n      </Detail>\n";
  if (flags & LVX_TRACE_INPUT) {
    AuditWriteText(io, "   <InputTrace switch=\"ON\">\n");
    // Chooses one of three details. A card number takes precedence over a range: card 3 with range
    // 5 to 20 writes Card 3, card 0 with the same range writes Range 5 to 20, and all three at 0
    // mean All.
    if (run->mlo.wTraceInCard == 0 && run->mlo.dwTraceFrom == 0 && run->mlo.dwTraceTo == 0)
      AuditWriteText(io, kAll);
    else if (run->mlo.wTraceInCard != 0)
      AuditWritef(io, kCard, static_cast<int>(run->mlo.wTraceInCard));
    else
      AuditWritef(io, "      <Detail type=\"Range\">\n         <Start>%d</Start>\n         <End>%d</End>\n      </Detail>\n",
                  static_cast<int>(run->mlo.dwTraceFrom), static_cast<int>(run->mlo.dwTraceTo));
    AuditWriteText(io, "   </InputTrace>\n");
  } else {
    AuditWriteText(io, "   <InputTrace switch=\"OFF\"></InputTrace>\n");
  }
  if (flags & LVX_TRACE_OUTPUT) {
    AuditWriteText(io, "   <OutputTrace switch=\"ON\">\n");
    // Output tracing has no range, so card 0 means all cards.
    if (run->mlo.wTraceOutCard != 0)
      AuditWritef(io, kCard, static_cast<int>(run->mlo.wTraceOutCard));
    else
      AuditWriteText(io, kAll);
    AuditWriteText(io, "   </OutputTrace>\n");
  } else {
    AuditWriteText(io, "   <OutputTrace switch=\"OFF\"></OutputTrace>\n");
  }
  AuditWriteText(io, (flags & LVX_TRACE_SUMMARY) ? "   <SummaryTrace switch=\"ON\"></SummaryTrace>\n"
                                                 : "   <SummaryTrace switch=\"OFF\"></SummaryTrace>\n");
  AuditWriteText(io, "</MapTrace>\n\n");
}

// Writes the WorkSpace element. Both branches leave it open, because the Paging element and the
// closing tag that follow are the same for memory and file.
void WriteWorkSpace(IoCallbackTable *io, MAPSTORUN *run) {
  if (run->bWorkInMemory) {
    AuditWriteText(io, "<WorkSpace>\n   <Location type=\"Memory\">\n   </Location>\n");
  } else {
    Split parts(run->szWorkDir);
    // A masked work directory is written whole, whereas the real one goes through Split and loses
    // what follows its last '/'. The pointer may lead into parts, which therefore has to stay in
    // scope until the write is done.
    const char *dir = run->pszMaskedWorkDir != nullptr && run->pszMaskedWorkDir[0] != '\0' ? run->pszMaskedWorkDir
                                                                                            : parts.Dir();
    AuditWritef(io,
                "<WorkSpace>\n   <Location type=\"File\" action=\"%s\">\n      <Directory type=\"%s\">%s</Directory>\n"
                "      <FileName type=\"Default\" prefix=\"%s\"></FileName>\n   </Location>\n",
                (run->bDeleteWorkFiles || run->bUniqueWorkFiles) ? "Delete" : "Create",
                run->eo.bWorkInMapDir ? "Map" : "Custom", AuditValue(dir).c_str(),
                run->bUniqueWorkFiles ? "Unique" : "MapName");
  }
  // The shift divides the page size by 1024, so 65536 is shown as 64.
  AuditWritef(io,
              "   <Paging>\n      <PageSize>%d</PageSize>\n      <PageCount>%d</PageCount>\n   </Paging>\n</WorkSpace>\n\n",
              static_cast<int>(run->mlo.dwPageSize >> 10), static_cast<int>(run->mlo.wPageCount));
}

// Writes the Warnings element from the warning mask, in which the low eight bits mean fail and
// bits 16 to 23 mean ignore for the same eight warnings.
void WriteWarnings(IoCallbackTable *io, MAPSTORUN *run) {
  uint32_t mask = run->dwWarningMask;
  if (run->eo.bOneWarningAction) {
    // With one action for every warning the mask must match a full group exactly: 255 is all fail
    // bits, 0xFF0000 all ignore bits, and any other value is shown as Warn.
    const char *action = mask == 255u ? "Fail" : mask == 0xFF0000u ? "Ignore" : "Warn";
    AuditWritef(io, "<Warnings type=\"Every\" action=\"%s\"></Warnings>\n\n", action);
    return;
  }
  struct Warning {
    const char *text;
    int failBit, ignoreBit;
  };
  // The rows stand in the order they are written, not in bit order. In each row the ignore bit is
  // the fail bit plus 16, and both have to match the layout of dwWarningMask.
  static const Warning kWarnings[8] = {
      {"One or more outputs was invalid", 0, 16},     {"Page usage count error", 1, 17},
      {"Input valid but unknown data found", 2, 18},  {"Output valid but unknown data found", 6, 22},
      {"Output type in error", 3, 19},                {"Input type contains errors", 5, 21},
      {"Output type contains errors", 4, 20},         {"Too few pages requested, more allocated", 7, 23},
  };
  const char *a[8];
  // For example mask 0x20001 has bits 0 and 17 set: the invalid output warning becomes Fail, the
  // page usage warning becomes Ignore and the other six stay Warn.
  for (int i = 0; i < 8; ++i) a[i] = WarningAction(mask, kWarnings[i].failBit, kWarnings[i].ignoreBit);
  AuditWritef(io,
              "<Warnings type=\"Custom\">\n   <warning>%s</warning>   <action>%s</action>\n"
              "   <warning>%s</warning>      <action>%s</action>\n",
              kWarnings[0].text, a[0], kWarnings[1].text, a[1]);
  AuditWritef(io,
              "   <warning>%s</warning>   <action>%s</action>\n   <warning>%s</warning>   <action>%s</action>\n",
              kWarnings[2].text, a[2], kWarnings[3].text, a[3]);
  AuditWritef(io,
              "   <warning>%s</warning>      <action>%s</action>\n   <warning>%s</warning>      <action>%s</action>\n",
              kWarnings[4].text, a[4], kWarnings[5].text, a[5]);
  AuditWritef(io,
              "   <warning>%s</warning>      <action>%s</action>\n   <warning>%s</warning>      <action>%s</action>\n"
              "</Warnings>\n\n",
              kWarnings[6].text, a[6], kWarnings[7].text, a[7]);
}

// The same code has a different word for each direction: 1 is Delete for an input but !Create for
// an output. Code 4 differs from 0 only for outputs, and unknown codes read like 0.
const char *OnSuccessName(uint16_t code, bool input) {
  switch (code) {
    case 0: return input ? "Keep" : "Create";
    case 1: return input ? "Delete" : "!Create";
    case 2: return input ? "KeepOnContent" : "CreateOnContent";
    case 4: return input ? "Keep" : "Append";
    default: return input ? "Keep" : "Create";
  }
}

// The scopes are the separate values 1, 2 and 4, not a combination; 0, 3 or any other value reads
// as Rule.
const char *ScopeName(uint16_t scope) {
  switch (scope) {
    case 1: return "Map";
    case 2: return "Burst";
    case 4: return "Card";
    default: return "Rule";
  }
}

}  // namespace

extern "C" {

// Returns 1 whether or not the section was written, so the result does not tell a caller if there
// is any output.
int DoMapSettings(IoCallbackTable *io) {
  MAPSTORUN *run = AuditRunOf(io);
  if (!AuditIsOpen(run) || !AuditSectionWanted(run->dwAuditMapSettings, run->wRc, run->dwWarningMask)) return 1;
  // Marks the audit as having content before the first write of the section.
  run->bAuditWritten = 1;
  AuditWriteText(io, "\n<MapSettings>\n\n");
  WriteAudit(io, run);
  WriteTrace(io, run);
  WriteWorkSpace(io, run);
  if (run->mlo.wCentury != 0)
    AuditWritef(io, "<SlidingCentury switch=\"ON\">%d</SlidingCentury>\n\n", static_cast<int>(run->mlo.wCentury));
  else
    AuditWriteText(io, "<SlidingCentury switch=\"OFF\"></SlidingCentury>\n\n");
  if (run->eo.bValidationOn) {
    // Each of the three low bits turns off one check. A value of 5 gives Ignore for restriction,
    // Validate for size and Ignore for presentation.
    uint8_t v = run->mlo.byValidationIgnore;
    AuditWritef(io,
                "<CustomValidation switch=\"ON\">\n   <OnValidationError>%s</OnValidationError>\n"
                "   <RestrictionError>%s</RestrictionError>\n   <SizeError>%s</SizeError>\n"
                "   <PresentationError>%s</PresentationError>\n</CustomValidation>\n\n",
                run->mlo.wValidationStop ? "Stop" : "Continue", (v & 1) ? "Ignore" : "Validate",
                (v & 2) ? "Ignore" : "Validate", (v & 4) ? "Ignore" : "Validate");
  } else {
    AuditWriteText(io, "<CustomValidation switch=\"OFF\"></CustomValidation>\n\n");
  }
  if (run->eo.bRetryOn)
    AuditWritef(io, "<Retry switch=\"ON\">\n   <MaxAttempts>%d</MaxAttempts>\n   <Interval>%d</Interval>\n</Retry>\n\n",
                static_cast<int>(run->nRetries), static_cast<int>(run->nRetryInterval));
  else
    AuditWriteText(io, "<Retry switch=\"OFF\"></Retry>\n\n");
  if (run->eo.bBurstRestart) {
    char value[16];
    // The count is stored one higher than it is shown, which leaves 0 free to mean that no number
    // was given: 0 is written as S, 1 as 0 and 4 as 3.
    if (run->eo.wBurstRestartCount != 0)
      snprintf(value, sizeof value, "%d", static_cast<int>(run->eo.wBurstRestartCount) - 1);
    else
      snprintf(value, sizeof value, "S");
    AuditWritef(io, "<BurstRestart switch=\"ON\">%s</BurstRestart>\n\n", value);
  } else {
    AuditWriteText(io, "<BurstRestart switch=\"OFF\"></BurstRestart>\n\n");
  }
  WriteWarnings(io, run);
  AuditWriteText(io, "</MapSettings>\n");
  return 1;
}

// Writes one element per card, taking the card's description from lpCards and its run state from
// pCardSlots at the same index. Returns 1 in every case, also when the section is not wanted.
int DoCardSettings(IoCallbackTable *io) {
  MAPSTORUN *run = AuditRunOf(io);
  if (!AuditIsOpen(run) || !AuditSectionWanted(run->dwAuditDataSettings, run->wRc, run->dwWarningMask)) return 1;
  run->bAuditWritten = 1;
  AuditWriteText(io, "\n<DataSettings>\n");
  CARDINFO *cards = run->mlo.lpCards;
  int outputNo = 0;
  // If either array is null the loop does not run, and the DataSettings element is still opened
  // and closed, only empty.
  for (uint16_t i = 0; cards != nullptr && run->pCardSlots != nullptr && i < RunCardCount(run); ++i) {
    CARDINFO *card = &cards[i];
    CardRunSlot *slot = &run->pCardSlots[i];
    bool input = (card->bCardFlags & LVX_CARD_INPUT) != 0;
    // Inputs are numbered by their place among all cards, outputs by a counter of their own. With
    // two inputs followed by two outputs the numbers are 1, 2 and again 1, 2.
    if (input)
      AuditWritef(io, "\n<InputData card=\"%d\"   CardMode=\"%s\"   WorkArea=\"%s\">\n", i + 1,
                  slot->dwBurstMode ? "Burst" : "Integral", (card->bCardFlags & LVX_CARD_REUSE_WORK) ? "Reuse" : "!Reuse");
    else
      AuditWritef(io, "\n<OutputData card=\"%d\">\n", ++outputNo);

    // Puts the saved backup flags back into the slot before they are read. This changes the run's
    // state and not just the text, so code that runs later sees the restored flags.
    if (slot->wBackupFlagsSaved != 0) slot->wBackupFlags = slot->wBackupFlagsSaved;
    AliasCopyPair *pair = GetAliasPair(run, card, 0);
    // A backup is shown as ON only when it has both flags and a path. Of the flags, bit 1 selects
    // Always and bit 4 selects Append, so 5 gives Always with Append and 2 gives OnError with
    // Create.
    if (slot->wBackupFlags != 0 && card->szBackupPath[0] != '\0') {
      const char *path = Shown(pair ? pair->pszMaskedBackup : nullptr, card->szBackupPath);
      AuditWritef(io, "   <Backup switch=\"ON\"   when=\"%s\"   action=\"%s\">\n      <Path>%s</Path>\n   </Backup>\n",
                  (slot->wBackupFlags & 1) ? "Always" : "OnError", (slot->wBackupFlags & 4) ? "Append" : "Create",
                  AuditValue(path).c_str());
    } else {
      AuditWriteText(io, "   <Backup switch=\"OFF\"></Backup>\n");
    }

    char adapter[56];
    int err = 0;
    // A failed lookup empties the buffer, which is otherwise uninitialised, so the format below
    // never reads stray bytes.
    if (GetAdptString(adapter, card->wCardType, ADPT_ITEM_NAME, 50, &err) == 0) adapter[0] = '\0';
    AuditWritef(io,
                "   <%s adapter=\"%s\" OnSuccess=\"%s\" OnFailure=\"%s\" Scope=\"%s\" Warnings=\"%s\">\n"
                "      <Resource>%s</Resource>\n",
                input ? "Source" : "Target", adapter, OnSuccessName(slot->wOnSuccess, input),
                slot->dwRollback ? "Rollback" : "Commit", ScopeName(slot->wScope), slot->bWarningsFail ? "Fail" : "Ignore",
                AuditValue(Shown(pair ? pair->pszMaskedText : nullptr, card->szCardText)).c_str());
    // Both the count and the interval must be set; a card with retries but an interval of 0 is
    // shown as OFF.
    if (slot->dwRetryCount != 0 && slot->dwRetryInterval != 0)
      AuditWritef(io,
                  "      <Retry switch=\"ON\">\n         <MaxAttempts>%d</MaxAttempts>\n         <Interval>%d</Interval>\n"
                  "      </Retry>\n",
                  static_cast<int>(slot->dwRetryCount), static_cast<int>(slot->dwRetryInterval));
    else
      AuditWriteText(io, "      <Retry switch=\"OFF\"></Retry>\n");
    AuditWriteText(io, input ? "   </Source>\n</InputData>\n" : "   </Target>\n</OutputData>\n");
  }
  AuditWriteText(io, "\n</DataSettings>\n");
  return 1;
}

}  // extern "C"
