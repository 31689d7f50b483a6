/*
 * Carries out the exits that a map calls: shared-library functions, programs, child maps, database
 * and adapter calls, and the external parser. GalvExitProc copies the library text into a larger
 * buffer, lets DoResAliasExits resolve aliases in place, settles the final names and then routes
 * the call through GalvExitProcEx between two activity reports. The parser exit takes a shorter
 * path without copy or reports. Results travel in the exit block, where a negative lRC means
 * failure, while the return value is just 1 or 0.
 */
#include "cardio/exit_procedure.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <lvx/exit_param.h>
#include <lvx/ext_parser_info.h>

#include "cardio/adapter_data.h"
#include "cardio/exit_library.h"
#include "cardio/external_program.h"
#include "cardio/io_state.h"
#include "cardio/rule_exits.h"
#include "cardio/run_exit.h"
#include "core/launcher_globals.h"
#include "core/map_run_record.h"
#include "core/thread_param.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/alias/resource_alias.h"
#include "core/adapter_events.h"
#include "runtime/debug_records.h"
#include "runtime/env_settings.h"
#include "runtime/message_texts.h"
#include "runtime/parser_binding.h"
#include "cardio/resource_alias.h"
#include "runtime/return_codes.h"

namespace {

// kAliasRoom is the spare space that resolving in place relies on; it has to agree with the 256
// bytes that the engine counts into dwInLen.
enum { kAliasRoom = 256, kPathField = 260, kRunChildMissing = 3, kAliasAdapter = 30 };

void Debug(long line, const char *message) { fnDoDebug(__FILE__, line, 0, message, nullptr, GALV_DEBUG_INFO); }

const char *Tail(const char *name, size_t keep) {
  size_t n = strlen(name);
  return n > keep ? name + (n - keep) : name;
}

// Takes the spare bytes off the input length again: 300 becomes 44, and 200 becomes 0 instead of
// wrapping. A RUN exit's length is left as it is.
void DropAliasRoom(uint16_t code, tagExitParamStruct *block) {
  if (code == GALV_EXIT_RUN || block->dwInLen == 0) return;
  block->dwInLen = block->dwInLen > kAliasRoom ? block->dwInLen - kAliasRoom : 0;
}

// The parser module's detail text, copied and stripped of trailing line ends and blanks.
void TrimParserDetail(tagExitParamStruct *block) {
  // Runs only when the parser reported a non-zero lRC. The text is copied to gain a terminator,
  // then "bad\r\n " becomes "bad". When memory is short the block keeps its original buffer.
  if (block->lRC == 0 || block->dwOutLen == 0 || block->pOutData == nullptr) return;
  char *copy = static_cast<char *>(calloc((size_t)block->dwOutLen + 1, 1));
  if (copy == nullptr) return;
  memcpy(copy, block->pOutData, block->dwOutLen);
  // The loop stops at one character, so a text that is a single line end is emptied by the test
  // after it, while a single blank stays.
  size_t n = strlen(copy);
  while (n > 1 && (copy[n - 1] == '\n' || copy[n - 1] == '\r' || copy[n - 1] == ' ')) copy[--n] = '\0';
  if (n == 1 && (copy[0] == '\n' || copy[0] == '\r')) copy[0] = '\0';
  // The old buffer is released with free, so pOutData has to come from malloc or calloc.
  free(block->pOutData);
  block->pOutData = copy;
}

// Needs the library text after alias resolution, because GET and PUT look their adapter up by that
// name. An adapter of 0 there makes GalvExitProc treat the argument as a plain file.
void ActivityOf(uint16_t code, const char *lib, int *kind, uint16_t *adapter) {
  switch (code) {
    case GALV_EXIT_EXIT: *kind = 2, *adapter = 6; break;
    case GALV_EXIT_DDEQUERY: *kind = 1, *adapter = 6; break;
    case GALV_EXIT_RUN: *kind = 3, *adapter = 0; break;
    case GALV_EXIT_DBQUERY: *kind = 4, *adapter = 5; break;
    case GALV_EXIT_DBLOOKUP: *kind = 5, *adapter = 5; break;
    case GALV_EXIT_GET: *kind = 1, *adapter = (uint16_t)GetAdptFromString(lib, ADPT_ITEM_SHORT); break;
    case GALV_EXIT_PUT: *kind = 2, *adapter = (uint16_t)GetAdptFromString(lib, ADPT_ITEM_SHORT); break;
    case GALV_EXIT_FUNCTION:
    case 10: *kind = 2, *adapter = 6; break;
    default: *kind = 0, *adapter = 0; break;
  }
}

// Code 9: "name->function" becomes the library <home>/function_libs/lib<name>.so and the function.
// 1 with *lib replaced when a name is given, 0 when it is (the exit then runs as a program),
// -1 when the call must fail.
int FunctionLibrary(char **lib, char **arg, char *function, size_t functionSize) {
  // Any run of '-' and '>' separates, and text after the second word is ignored: "calc->add" gives
  // calc and add, hence libcalc.so and the function add.
  const char *p = *lib;
  const char *tokens[2] = {nullptr, nullptr};
  size_t lengths[2] = {0, 0};
  int found = 0;
  while (*p != '\0' && found < 2) {
    while (*p == '-' || *p == '>') ++p;
    if (*p == '\0') break;
    const char *start = p;
    while (*p != '\0' && *p != '-' && *p != '>') ++p;
    tokens[found] = start;
    lengths[found] = (size_t)(p - start);
    ++found;
  }
  // An empty text or one of separators alone leaves *lib and *arg as they were.
  if (found == 0) return 0;
  std::string name(tokens[0], lengths[0]);
  // A slash or ".." could lead out of the function_libs directory, so such a name fails the call.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    Debug(__LINE__, "GalvExitProc(); Function Library Name Refused.");
    return -1;
  }
  char home[kPathField];
  if (galvGetEnv("LVX_HOME_DIR", home, sizeof home) != 0 || home[0] == '\0') {
    Debug(__LINE__, "GalvExitProc(); LVX_HOME_DIR Not Set, No Function Library.");
    return -1;
  }
  // A function name that does not fit with its terminator is refused, not cut, since a cut name
  // could match another function.
  if (found < 2 || lengths[1] >= functionSize) {
    Debug(__LINE__, "GalvExitProc(); Function Library Text Names No Usable Function.");
    return -1;
  }
  char path[kPathField];
  int n = snprintf(path, sizeof path, "%s/function_libs/lib%s.so", home, name.c_str());
  if (n < 0 || n >= (int)sizeof path) {
    Debug(__LINE__, "GalvExitProc(); Function Library Path Too Long.");
    return -1;
  }
  memcpy(function, tokens[1], lengths[1]);
  function[lengths[1]] = '\0';
  char *copy = static_cast<char *>(calloc((size_t)n + 1, 1));
  if (copy == nullptr) return -1;
  memcpy(copy, path, (size_t)n);
  // Reached only when nothing can fail any more, so on -1 the caller still owns its old *lib. That
  // text must be heap memory, and *arg now points into the caller's function buffer, which has to
  // outlive the call.
  free(*lib);
  *lib = copy;
  *arg = function;
  return 1;
}

int LibraryExit(IoState *state, uint16_t code, char *lib, char *arg, tagExitParamStruct *block) {
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;
  const char *function = arg != nullptr ? arg : "";
  // ".so" anywhere in the text selects a call inside this process; other texts are started as a
  // program by GalvExit.
  if (strstr(lib, ".so") != nullptr) {
    if (strlen(lib) >= EXIT_LIBRARY_FIELD || strlen(function) >= EXIT_FUNCTION_FIELD) {
      SetExitNotAvailable(block);
      return 0;
    }
    char text[160];
    int index = FindExit(lib, function);
    LvxExitFunction fn = ExitFunctionAt(index);
    if (fn == nullptr) {
      snprintf(text, sizeof text, "lib: %s, function: %s; not found", Tail(lib, 34), Tail(function, 34));
      Debug(__LINE__, text);
      return 0;
    }
    // Preset to 1, so a function that never touches lRC counts as successful; only a negative
    // value fails. Clearing the message keeps an older text from being taken for this call's.
    block->lRC = 1;
    block->szMessage[0] = '\0';
    fn(block);
    if (block->lRC < 0) {
      snprintf(text, sizeof text, "Exit procedure failure; returned status was: %ld", (long)block->lRC);
      Debug(__LINE__, text);
      snprintf(text, sizeof text, "lib: %s, function: %s; failure", Tail(lib, 34), Tail(function, 34));
      Debug(__LINE__, text);
      return 0;
    }
    return 1;
  }
  // Set just while the program runs and put back to 0 whatever the outcome.
  if (run != nullptr) run->wExitType = code;
  int answer = GalvExit(state, lib, function, block);
  if (run != nullptr) run->wExitType = 0;
  // A failed program is reported as not available, which replaces the more specific lRC that
  // GalvExit left.
  if (answer == 0) SetExitNotAvailable(block);
  return block->lRC < 0 ? 0 : answer;
}

}  // namespace

extern "C" {

void SetExitMessage(tagExitParamStruct *block, const char *text) { SetBlockMessage(block, text); }

void SetExitNotAvailable(tagExitParamStruct *block) {
  char text[100];
  // Emptied first, so the message is blank if the lookup writes nothing.
  text[0] = '\0';
  GetStringFromResource(0, "AdptAdaptNotFound", text, sizeof text);
  text[sizeof text - 1] = '\0';
  block->lRC = LVX_EXIT_RC_NOT_AVAILABLE;
  SetExitMessage(block, text);
}

int DDEQuery(void) { return 0; }

// The texts are rewritten in place, so lib and arg must be writable with 256 bytes to spare behind
// them. Each path settles dwInLen exactly once; doing it twice would cut off real input.
int DoResAliasExits(IoState *state, uint16_t code, char *lib, char *arg, tagExitParamStruct *block) {
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;
  RunArguments *args = run != nullptr ? run->pRunArgs : (state != nullptr ? state->pRunArgs : nullptr);
  void *table;
  const char *context = nullptr;
  // An in-process run brings its own alias table, and its context counts only under the launcher.
  // Other runs use the global table with the system file of their request.
  if (args != nullptr && args->bInProcess) {
    table = args->pAliasTable;
    if (args->bLauncher) context = args->pAliasContext;
  } else {
    table = mrah;
    if (run != nullptr && run->pRequest != nullptr) context = run->pRequest->pszSystemFile;
  }
  // Without a table there is nothing to resolve, but the spare bytes still have to come off the
  // length.
  if (table == nullptr) {
    DropAliasRoom(code, block);
    return 1;
  }
  if (code == GALV_EXIT_PARSER) {
    // The engine leaves 256 spare bytes behind the schema-location text for this.
    if (block->pParserInfo != nullptr && block->pContext != nullptr) {
      char *schema = static_cast<tagExtParserInfo *>(block->pParserInfo)->schemaLocation;
      if (schema != nullptr) GetResourceAlias(schema, schema, state);
    }
    DropAliasRoom(code, block);
    return 1;
  }
  // lib goes first, because the adapter test below reads its resolved text.
  if (lib != nullptr) GetResourceAlias(lib, lib, state);
  if (arg != nullptr) {
    if (lib != nullptr && GetAdptFromString(lib, ADPT_ITEM_SHORT) == kAliasAdapter) {
      // The argument's alias chooses the adapter.
      uint16_t kind = kAliasAdapter, fail = 0;
      ResolveCommandLineAlias(table, context, arg, arg, strlen(arg) + kAliasRoom, nullptr, nullptr, &kind, &fail);
      int err = 0;
      // With its terminator the name takes at most 128 bytes, so it fits the spare room behind
      // lib.
      char name[128];
      if (GetAdptString(name, kind, ADPT_ITEM_SHORT, sizeof name, &err)) memcpy(lib, name, strlen(name) + 1);
    } else {
      GetResourceAlias(arg, arg, state);
    }
  }
  // For these three codes the input is itself a text that may hold aliases; other input is passed
  // on unresolved.
  bool queryInput = code == GALV_EXIT_DBLOOKUP || code == GALV_EXIT_DBQUERY || code == GALV_EXIT_DDEQUERY;
  if (queryInput && block->pInData != nullptr && block->dwInLen != 0) {
    char *data = static_cast<char *>(block->pInData);
    // Only a terminated text within its room can be resolved in place.
    if (strnlen(data, block->dwInLen) < block->dwInLen) {
      // dwInLen serves as the buffer size here and as the text length afterwards: a text of 20
      // characters in 276 bytes that resolves to 25 leaves 25.
      uint16_t kind = 0, fail = 0;
      ResolveCommandLineAlias(table, context, data, data, block->dwInLen, nullptr, nullptr, &kind, &fail);
      block->dwInLen = (uint32_t)strlen(data);
    } else {
      DropAliasRoom(code, block);
    }
    return 1;
  }
  DropAliasRoom(code, block);
  return 1;
}

int GalvExitProcEx(IoState *state, uint16_t code, char *lib, char *arg, tagExitParamStruct *block) {
  switch (code) {
    case GALV_EXIT_EXIT:
    case GALV_EXIT_FUNCTION:
      return LibraryExit(state, code, lib, arg, block);
    case GALV_EXIT_DDEQUERY:
      DDEQuery();
      SetExitNotAvailable(block);
      return 0;
    case GALV_EXIT_RUN:
      return DoRunExit(state, lib, arg, block);
    case GALV_EXIT_DBQUERY:
    case GALV_EXIT_DBLOOKUP:
      return DoDatabaseExit(state, code, lib, arg, block);
    case GALV_EXIT_GET:
    case GALV_EXIT_PUT:
      return DoGetPutExit(state, code, lib, arg, block);
    default:
      SetExitNotAvailable(block);
      return 0;
  }
}

int GalvExitProc(void *ioState, uint16_t code, char *lib, char *arg, tagExitParamStruct *block) {
  if (block == nullptr) return 0;
  IoState *state = static_cast<IoState *>(ioState);
  MAPSTORUN *run = state != nullptr ? state->pRun : nullptr;

  // A null library text is handled as a parser exit whatever the code. The answer is taken from
  // lRC, so a positive value still counts as success.
  if (code == GALV_EXIT_PARSER || lib == nullptr) {
    DoResAliasExits(state, code, nullptr, arg, block);
    InvokeExternalParser(block);
    int answer = block->lRC >= 0 ? 1 : 0;
    TrimParserDetail(block);
    return answer;
  }

  // Room for the text, 256 bytes of alias growth and the terminator: a text of 10 characters gets
  // 267 bytes. calloc supplies the terminator that the memcpy leaves out.
  char *copy = static_cast<char *>(calloc(strlen(lib) + kAliasRoom + 1, 1));
  if (copy == nullptr) return 0;
  memcpy(copy, lib, strlen(lib));
  DoResAliasExits(state, code, copy, arg, block);

  // Lives in this frame because arg may point into it until the exit has returned.
  char function[EXIT_FUNCTION_FIELD];
  if (code == GALV_EXIT_FUNCTION) {
    int named = FunctionLibrary(&copy, &arg, function, sizeof function);
    if (named < 0) {
      free(copy);
      SetExitNotAvailable(block);
      return 0;
    }
  }
  // An overlong child map name ends here with lRC 3, before the start is reported, so no report is
  // left without its partner.
  if (code == GALV_EXIT_RUN && strlen(copy) > kPathField) {
    free(copy);
    block->lRC = kRunChildMissing;
    return 0;
  }

  // Activity is worked out after aliases and function names are settled, so both reports show what
  // is really called. Just a RUN exit passes its name along.
  int kind = 0;
  uint16_t adapter = 0;
  ActivityOf(code, copy, &kind, &adapter);
  const char *name = code == GALV_EXIT_RUN ? copy : nullptr;
  ReportAdapterEvent(kind, 1, 1, 1, adapter, 0, name, run);

  // One byte more than the longest path allowed, 260 characters; a longer one is refused, not cut.
  // A relative "out.txt" with map directory /maps becomes /maps/out.txt.
  char file[kPathField + 1];
  int answer;
  if ((code == GALV_EXIT_GET || code == GALV_EXIT_PUT) && adapter == 0 && arg != nullptr && arg[0] != '\0') {
    // Not a catalogue adapter: the argument is a plain file, made absolute under the map's directory.
    int n;
    if (arg[0] == '/')
      n = snprintf(file, sizeof file, "%s", arg);
    else
      n = snprintf(file, sizeof file, "%s/%s", run != nullptr ? run->szMapDir : "", arg);
    if (n < 0 || n > kPathField) {
      block->lRC = LVX_EXIT_RC_NOT_AVAILABLE;
      SetExitMessage(block, "Adapter not found");
      answer = 0;
    } else {
      answer = GalvExitProcEx(state, code, copy, file, block);
    }
  } else {
    answer = GalvExitProcEx(state, code, copy, arg, block);
  }

  ReportAdapterEvent(kind, 1, 2, 1, adapter, block->lRC, name, run);
  // The block goes back to the engine; it must not point at texts that end with this call.
  if (block->pszCommand == copy || block->pszCommand == file) block->pszCommand = nullptr;
  free(copy);
  return answer;
}

}  // extern "C"
