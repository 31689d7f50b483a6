/*
 * Runs one text request from a terminal and shows the outcome there: help pages, a card listing, a
 * progress line or a closing return-code line. RunConsoleRequest answers a leading "-?" from the
 * message texts alone; other requests go through set-up, ParseArgs and, when maps were named,
 * RunAllMaps, after which the parsed arguments are freed. During a run MapStatusProc looks at the
 * flag that CCHandler raises and answers 0 to stop the engine. Bundle fetches a message text,
 * FillText puts values into it and Print writes it. mainExit has to come last, since it closes the
 * registries, locks and message texts used by the rest.
 */
#include "runctl/console_front.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cardio/audit_log.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "cardio/run_failure_note.h"
#include "cardio/validation_threads.h"
#include "core/launcher_globals.h"
#include "core/launcher_settings.h"
#include "platform/engine/engine.h"
#include "platform/ini/ini_reader.h"
#include "runtime/console.h"
#include "runtime/return_texts.h"
#include "runctl/run_loop.h"
#include "runctl/run_map.h"
#include "runctl/run_options.h"
#include "core/run_request.h"
#include "runctl/run_setup.h"
#include "runtime/critical_sections.h"
#include "runtime/debug_records.h"
#include "runtime/message_texts.h"
#include "runtime/process_semaphores.h"
#include "runtime/shm_registry.h"
#include "runtime/thread_data.h"

extern "C" {
// Indexed by the HELP_ constants, so the row order must match that enum. HELP_AUDIT is 1, which
// selects {38, 19}: texts UCSHelp38 to UCSHelp56. Gaps between rows, such as 57 to 63, belong to
// no topic.
const HelpTopic galvhelp[HELP_TOPICS] = {
    {0, 38},  {38, 19},  {64, 27},  {91, 13},  {104, 60}, {164, 7},   {171, 57},
    {228, 13}, {241, 7}, {254, 18}, {272, 12}, {284, 10}, {294, 12}, {306, 14},
};
// Written from a signal handler while a run reads it; volatile makes MapStatusProc fetch the
// current value at each test.
volatile int bGalvCCAbort = 0;
time_t tmStart = 0;
time_t tmIntervalLast = 0;
uint32_t nUpdateInterval = 0;
}

namespace {

// One argument of a bundle text's conversions.
struct Arg {
  // Tells which of the other two fields holds the value; FillText compares it with the conversion
  // letter.
  bool text;
  long number;
  // Borrowed, not copied: the characters must live until FillText returns.
  const char *string;
};
Arg Num(long n) { return {false, n, nullptr}; }
// A null string becomes an empty one, so snprintf is not handed a null pointer for %s.
Arg Str(const char *s) { return {true, 0, s != nullptr ? s : ""}; }

// Fills a bundle text's conversions with args in order. The text is never handed to printf as a
// format: each conversion is checked (flags, width, one of d u s c) and formatted on its own; a
// conversion that does not fit its argument is copied as it stands.
std::string FillText(const char *text, const std::vector<Arg> &args) {
  std::string out;
  size_t next = 0;
  for (const char *p = text; *p != '\0';) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // "%%" gives one percent sign and uses up no argument.
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    const char *q = p + 1;
    while (*q == '-' || *q == '0') ++q;
    // Reading stops once the width has three digits. A fourth digit is then taken for the
    // conversion letter, fails the test below and is copied as text.
    int width = 0;
    while (isdigit(static_cast<unsigned char>(*q)) && width < 100) width = width * 10 + (*q++ - '0');
    bool isLong = false;
    if (*q == 'l') isLong = true, ++q;
    const char conv = *q;
    const bool known = conv == 'd' || conv == 'u' || conv == 's' || conv == 'c';
    // A rejected conversion does not advance next, so the same argument is offered to the
    // following conversion.
    if (!known || next >= args.size() || (conv == 's') != args[next].text) {
      // When the text ends inside a conversion, q stays on the terminator; stepping past it would
      // make the loop read beyond the text.
      out.append(p, static_cast<size_t>((*q != '\0' ? q + 1 : q) - p));
      p = *q != '\0' ? q + 1 : q;
      continue;
    }
    std::string conversion(p, static_cast<size_t>(q - p));
    // The 'l' is dropped because it is added again below for numbers, which are held as long:
    // "%5d" and "%5ld" both become "%5ld".
    if (isLong) conversion.pop_back();
    // A single filled-in value is cut to 511 characters; the surrounding text has no such limit.
    char piece[512];
    const Arg &a = args[next++];
    if (conv == 's')
      snprintf(piece, sizeof piece, (conversion + "s").c_str(), a.string);
    else if (conv == 'c')
      snprintf(piece, sizeof piece, (conversion + "c").c_str(), static_cast<int>(a.number));
    else
      snprintf(piece, sizeof piece, (conversion + (conv == 'd' ? "ld" : "lu")).c_str(), a.number);
    out += piece;
    p = q + 1;
  }
  return out;
}

std::string Bundle(const char *key) {
  char buf[GALV_ICU_BUF_SIZE];
  // A lookup that writes nothing then yields an empty string instead of uninitialized stack bytes.
  buf[0] = '\0';
  GetStringFromResource(0, key, buf, sizeof buf);
  return buf;
}

void Print(const std::string &text) { galv_printf(text.c_str()); }

void Debug(const char *source, long line, const char *text, const char *extra = nullptr) {
  fnDoDebug(source, line, 0, text, extra, GALV_DEBUG_INFO);
}

}  // namespace

extern "C" {

void DoHelp(int topic) {
  // An unknown topic number would index past galvhelp, so it falls back to the general help.
  if (topic < 0 || topic >= HELP_TOPICS) topic = HELP_GENERAL;
  for (int32_t i = 0; i < galvhelp[topic].nCount; ++i) {
    char key[32];
    snprintf(key, sizeof key, "UCSHelp%d", static_cast<int>(galvhelp[topic].nFirst + i));
    Print(Bundle(key) + "\n");
  }
  // RunConsoleRequest reads this to leave out the return-code line when help was shown and the
  // code is 0.
  bUsage = 1;
}

int DoExtendedHelpUsage(const char *pos) {
  if (pos == nullptr) return 0;
  if (*pos == '\\') ++pos;
  // Letters map to topics through this table, not by position: 'G' gives HELP_IGNORE, row 3 of
  // galvhelp, hence UCSHelp91 to UCSHelp103.
  static const struct {
    char letter;
    int topic;
  } kLetters[] = {{'A', HELP_AUDIT},  {'E', HELP_EDIT},       {'G', HELP_IGNORE},     {'I', HELP_INPUT},
                  {'L', HELP_LIST},   {'O', HELP_OUTPUT},     {'P', HELP_PAGING},     {'R', HELP_RATE},
                  {'T', HELP_TRACE},  {'W', HELP_WORK},       {'V', HELP_VALIDATION}, {'@', HELP_COMMAND_FILES},
                  {'Y', HELP_RETRY}};
  // Case does not matter and characters after the letter are ignored. An empty text gives the
  // terminator, which matches no letter.
  const char c = static_cast<char>(toupper(static_cast<unsigned char>(*pos)));
  for (const auto &l : kLetters) {
    if (c != l.letter) continue;
    DoHelp(l.topic);
    bUsage = 1;
    return 1;
  }
  return 0;
}

int ListCardInfo(MAPSTORUN *run) {
  IoCallbackTable *io = InitGalvIO();
  if (io == nullptr) {
    Debug("galvoria", __LINE__, "Error - ListCardInfo(); Unable To Get Memory For 'pmio'");
    return 0;
  }
  IoStateOf(io)->pRunArgs = run->pRunArgs;
  uint16_t count = 0, error = 0;
  CARDINFO *cards = GetCardInfo(run->szMapPath, &count, io, nullptr, &error);
  // The table goes before the cards are printed, so both ways out of the function have released
  // it.
  FreeGalvIO(&io);
  if (cards == nullptr) {
    Debug("galvoria", __LINE__, "Unable To Get Card Info; map name: ", run->szMapPath);
    char text[RUN_MESSAGE_MAX + 8];
    GetMessage(108, text);
    Print(std::string(text) + "\n");
    char why[512];
    if (GetMapLoadError(why, sizeof why)[0] != '\0') fprintf(stderr, "The map cannot be loaded: %s\n", why);
    return 0;
  }
  // Output cards are numbered from 1 in the listing. With two inputs, an output whose wCardNo is 3
  // is shown as # 1.
  int inputs = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (cards[i].bCardFlags & LVX_CARD_INPUT) ++inputs;
  Print(FillText(Bundle("ListCardInformation").c_str(), {Str(run->szMapPath)}));
  Print(FillText(Bundle("ListColumn").c_str(), {Str("\n"), Str("\n")}));
  Print(FillText(Bundle("ListTHeader").c_str(), {Str("\n")}));
  Print("              ----                 - ----\n");
  const std::string in = Bundle("ListInput"), out = Bundle("ListOutput");
  for (uint16_t i = 0; i < count; ++i) {
    const CARDINFO &c = cards[i];
    const bool input = (c.bCardFlags & LVX_CARD_INPUT) != 0;
    const char letter = c.wCardType == 5 ? 'D' : c.wCardType == 6 ? 'A' : 'F';
    char line[2400];
    // The precisions limit the label and text to their field sizes, so a field filled to its last
    // byte without a terminator is not read past its end.
    snprintf(line, sizeof line, "%6s # %3d  %-20.*s %c %.*s%s", input ? in.c_str() : out.c_str(),
             input ? static_cast<int>(c.wCardNo) : static_cast<int>(c.wCardNo) - inputs,
             static_cast<int>(sizeof c.szCardLabel), c.szCardLabel, letter, static_cast<int>(sizeof c.szCardText),
             c.szCardText, "\n");
    Print(line);
  }
  Print("\n");
  free(cards);
  free(run->mlo.lpCards);
  // Cleared so that later clean-up of the run record does not free the list a second time.
  run->mlo.lpCards = nullptr;
  return 1;
}

int EditCards(void) { return 1; }

int MapStatusProc(void *ioState, const char *text, uint32_t *status) {
  if (gnStopLauncher) return 0;
  // Without status words, or once the run is marked done, nothing is counted or printed, but a
  // pending Ctrl-C still answers 0.
  if (status == nullptr || bDone) return bGalvCCAbort ? 0 : 1;
  if (bGalvCCAbort) {
    bDone = 1;
    return 0;
  }
  // The counts are kept before the rate is looked at, so they stay current when progress display
  // is off.
  dwObjectsFound = status[LVX_MS_INPUT_OBJECTS2];
  dwObjectsBuilt = status[LVX_MS_OUTPUT_OBJECTS2];
  // The progress rate is the request's (-R); a status call outside a request shows nothing.
  const IoState *io = static_cast<const IoState *>(ioState);
  const uint32_t interval = io != nullptr && io->pRunArgs != nullptr ? io->pRunArgs->sw.nInterval : 0;
  if (interval == 0) return 1;
  const time_t now = time(nullptr);
  // Time since tmStart, split for display: 3725 seconds become 1 hour, 2 minutes and 5 seconds.
  const long elapsed = static_cast<long>(now - tmStart);
  const long hours = elapsed / 3600, minutes = (elapsed / 60) % 60, seconds = elapsed % 60;
  const char *detail = text != nullptr ? text : "";
  std::vector<Arg> args = {Num(status[LVX_MS_INPUT_OBJECTS]), Num(status[LVX_MS_INPUT_OBJECTS2]),
                           Num(status[LVX_MS_OUTPUT_OBJECTS]), Num(status[LVX_MS_OUTPUT_OBJECTS2])};
  // The hour is passed only with the StatusInOutHour text. The argument order has to follow the
  // conversions of the chosen text, or the values land in the wrong places.
  if (hours > 0) args.push_back(Num(hours));
  args.push_back(Num(minutes));
  args.push_back(Num(seconds));
  args.push_back(Str(detail));
  std::string line = FillText(Bundle(hours > 0 ? "StatusInOutHour" : "StatusInOutMin").c_str(), args);
  if (detail[0] != '\0') line += "\n";
  Print(line);
  // Without a detail text the line may lack a line feed, and stdout could hold it back.
  fflush(stdout);
  // A reference into the engine's status words: changing it changes the spacing the engine sees.
  uint32_t &spacing = status[LVX_MS_SPACING];
  if (nUpdateInterval == 0) {
    // Two adjustments within one second mean calls come too fast, so the spacing doubles; more
    // than a second apart, it halves; exactly one second leaves it alone. Starting from a power of
    // two, doubling ends at 8192 and halving at 2.
    if (now == tmIntervalLast && spacing < 8192)
      spacing *= 2;
    else if (now - tmIntervalLast > 1 && spacing > 2)
      spacing /= 2;
    // Later calls count this down, and the spacing is looked at again when it reads 0. With an
    // interval of 2, two calls pass in between.
    nUpdateInterval = interval;
    tmIntervalLast = now;
  } else {
    --nUpdateInterval;
  }
  // Taken after the adjustment, so the copy holds the new spacing. status must point to at least
  // sizeof ms bytes.
  memcpy(&ms, status, sizeof ms);
  return 1;
}

void ConsoleBanner(const char *echo) {
  std::string banner = "\n";  // appended piece by piece: GCC 12 at -O3 misreads "\n" + string
  banner += szAppName;
  banner += '\n';
  banner += FillText(Bundle("CommandServerVersion").c_str(), {Str(LVX_PLATFORM_TITLE), Str(szVersion), Str("\n")});
  banner += "lvx launcher: map runs from a terminal.\n\n";
  banner += Bundle("MapFile") + (echo != nullptr ? echo : "") + "\n";
  Print(banner);
}

int SetGalvMapStatus(void) { return gnStopLauncher ? 0 : 1; }

// Printing or freeing memory in a signal handler could break into the same library routine
// half-way, so the actual stop waits for the next MapStatusProc call.
void CCHandler(int) { bGalvCCAbort = 1; }

void mainExit(int status) {
  fflush(stdout);
  fnCloseAbortLog();
  int closeCode = 0;
  if (gnGalvDoFileLocks) {
    // Closed while the debug record is still open, so that a failure can be written there.
    closeCode = closeShm(1);
    if (closeCode != 0) Debug("galvrun", __LINE__, "Error - mainExit(); Unable To Close Shared Memory, Exiting.");
  }
  if (ghProf != nullptr) {
    myClosePrivateProfile(static_cast<LVXINI>(ghProf));
    ghProf = nullptr;
  }
  if (ghGalvDebugInfo > 0) fnCloseDebug(&ghGalvDebugInfo);
  if (ghGalvShm > 0) fnCloseShmFile(&ghGalvShm);
  if (ghGalvPid > 0) fnCloseShmFile(&ghGalvPid);
  // The locks go after the files and registries closed above, whose routines may still need them.
  DeleteCriticalSection(&gmtTmpName);
  DeleteCriticalSection(&gmtDebug);
  DeleteCriticalSection(&gmtShm);
  DeleteCriticalSection(&gmtThreadData);
  DeleteCriticalSection(&gmtThreadIO);
  DeleteCriticalSection(nullptr);
  if (gnGalvDoDebug) deleteProcCriticalSection(&gnDebugSemID);
  if (gnGalvDoDebug) deleteProcCriticalSection(&gnRmgrSemID); // its last user removes the set
  if (gnGalvDoFileLocks) deleteProcCriticalSection(&gnShmSemID);
  uint32_t *block = nullptr;
  if (threadGetSpecificData(&block) == 0 && block != nullptr) {
    // The thread's slot is emptied before the block is freed, so it does not point at released
    // memory.
    threadSetSpecificData(nullptr);
    free(block);
  }
  close_lumoICU();
  // Everything the set-up opened is closed: its exit handler has nothing left to do.
  gbGalvAPIinited = 0;
  exit(status == 0 && closeCode != 0 ? closeCode : status);
}

int RunConsoleRequest(const char *command) {
  // Help needs only the message texts: no home, no set-up.
  const char *start = command != nullptr ? command : "";
  while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r') ++start;
  if (start[0] == '-' && start[1] == '?') {
    // The texts are loaded here only when no earlier call has done so.
    if (dih == nullptr && !init_lumoICU()) {
      fprintf(stderr, "lvxrun: the message texts cannot be loaded\n");
      return 179;
    }
    bUsage = 0;
    if (!DoExtendedHelpUsage(start + 2)) DoHelp(HELP_GENERAL);
    return 0;
  }
  int code = galvNewInitAPI(1);
  if (code != 0) {
    char text[RUN_MESSAGE_MAX + 8];
    GetMessage(179, text);
    Print(std::string("\n") + text + "\n");
    return 179;
  }
  GetStringFromResource(0, "ApplicationName", szAppName, sizeof szAppName);
  RunArguments args;
  memset(&args, 0, sizeof args);
  // A local handle marks the request as a console one. args points to it and also into itself, so
  // neither may be used after this function returns, and args must not be copied.
  MapSetHandle local;
  memset(&local, 0, sizeof local);
  local.dwHostMode = HOST_MODE_CONSOLE;
  args.byRequestFlags = RUNARGS_HOST_GIVEN;
  args.pMapSetHandle = &local;
  args.pHost = reinterpret_cast<uint8_t *>(&local);
  args.pObjectPool = args.abObjectPool;
  args.pRuleCardList = &args.rcl;
  args.hTriggerTable = hpt;
  InitVThreadStuff();
  if (gnGalvDoFileLocks && (code = openShm()) != 0) {
    Debug("galvrun", __LINE__, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
    // Undoes InitVThreadStuff; no arguments have been parsed yet, so nothing else needs freeing.
    TerminateVThreadStuff();
    return code;
  }
  // Flags and failure text from an earlier request in the same process must not affect this one.
  bGalvCCAbort = 0;
  bUsage = 0;
  ClearRunFailure();
  // Console runs show their progress every second status call unless -R says otherwise.
  args.sw.nInterval = 2;
  ParseArgs(command, &args, 0);
  // The command file is read only when the command text itself parsed without error.
  if (!args.bFailed && args.szCommandFile[0] != '\0') {
    code = GetArgsFromFile(&args);
    // A parse error inside the file is told by its own code, as RunMap tells it; a help request
    // in the file (no code) is not a request the file may make.
    if (code == 0 && args.bFailed) code = args.wParseError != 0 ? args.wParseError : 105;
  } else if (args.bFailed) {
    code = args.wParseError;
  }
  if (code == 0 && !args.bFailed && args.wMapCount != 0) {
    snprintf(szTitleName, sizeof szTitleName, "%s", "Platform API for " LVX_PLATFORM_TITLE);
    // Codes travel as 16-bit values; the cast restores the sign, so 65535 is reported as -1.
    code = static_cast<int16_t>(RunAllMaps(&args));
    // The return text of a map that does not load says only its code; the engine knows the line.
    char why[512] = {0};
    if ((code == 3 || code == 4 || code == 6) && GetMapLoadError(why, sizeof why)[0] != '\0')
      fprintf(stderr, "\nThe map cannot be loaded: %s\n", why);
    else if (code != 0 && LastRunFailure()[0] != '\0')
      fprintf(stderr, "\nCause: %s\n", LastRunFailure());  // a file, an exit library or a RUN child
  }
  // Frees what the map entries hold, so it must run before the array itself goes.
  FreeParsedMaps(&args);
  free(args.pMaps);
  free(args.pParseBuffer);
  free(args.pReturnData);
  if (!bUsage || code != 0) {
    char text[RUN_MESSAGE_MAX + 8];
    GetMessage(code, text);
    char line[RUN_MESSAGE_MAX + 40];
    snprintf(line, sizeof line, "\nReturn code %d: %s\n", code, text);
    Print(line);
  }
  TerminateVThreadStuff();
  if (gnGalvDoFileLocks && closeShm(0) != 0)
    Debug("galvrun", __LINE__, "Error - RunMap(); Unable To Close Shared Memory, Exiting.");
  // A failed close of the registry is only recorded above; the caller still gets the run's own
  // code.
  return code;
}

}  // extern "C"
