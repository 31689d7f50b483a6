/*
 * Turns the text of a map-run request into run records. ParseArgs walks the text once: a word that
 * is not an option goes to MapName, which appends a record to args->pMaps and fills it from the
 * map's own stored settings through InitStuff, and the options after it override that record until
 * the next name. AppendArg gathers the map path and the rebuilt option texts in the record's echo.
 * The first failure stops the walk and releases the records' contents. A word starting with @ only
 * stores a file name; the caller then calls GetArgsFromFile, which puts the file's text through
 * the same parser.
 */
#include "runctl/run_options.h"

#include "runctl/console_front.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <lvx/cardinfo.h>
#include <lvx/exeopts.h>

#include "cardio/card_file_io.h"
#include "cardio/card_file_open.h"
#include "cardio/card_overrides.h"
#include "cardio/io_callbacks.h"
#include "cardio/io_state.h"
#include "core/launcher_globals.h"
#include "platform/adapters/adapter_catalogue.h"
#include "platform/engine/engine.h"
#include "core/run_request.h"
#include "runtime/debug_records.h"

extern "C" {
int bDone = 0;
int bUsage = 0;
char szExeName[16] = "vorx";
}

namespace {

enum {
  kNoCmdLine = 54, kRecursiveCmdFile = 55, kBadCmdLine = 56, kBadW = 57, kBadR = 59, kBadA = 60, kBadP = 61,
  kBadY = 62, kBadT = 63, kBadG = 64, kBadI = 65, kEchoSize = 66, kBadO = 68, kMemFail = 70, kBadD = 71,
  kBadF = 72, kBadZ = 74, kBadMapName = 77, kPathTooLong = 143
};
// kNameMax counts characters without the terminator, so a buffer for a value needs kNameMax + 1
// bytes.
enum { kNameMax = 261, kEchoStart = 256, kBaseNameMax = 32 };
// Source type of data given by address while it is parsed; the override then becomes an echo card.
const uint16_t kByAddressType = 24;

// The position of a code in this table is its bit number in the warning mask: 21 stands at index 2
// and so is bit 0x04. Reordering the table would change the meaning of the mask.
const uint16_t kWarnings[8] = {14, 18, 21, 26, 27, 28, 29, 34};

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Options that end with this check refuse trailing characters: -R5x fails instead of being read as
// -R5.
bool EndOk(const char *p) { return *p == '\0' || IsWhite(*p); }

// Reads up to max digits; *got tells whether there was one.
const char *Digits(const char *p, int max, unsigned long *value, bool *got) {
  // Digits past max stay in the text for the caller to judge: with max 3, "1234" gives 123 and
  // leaves "4". The callers' limits of up to 9 digits also keep the value within 32 bits.
  unsigned long v = 0;
  int n = 0;
  while (n < max && isdigit(static_cast<unsigned char>(*p))) v = v * 10 + static_cast<unsigned long>(*p++ - '0'), ++n;
  *value = v;
  if (got != nullptr) *got = n > 0;
  return p;
}

// A value after '=': quoted with ' (doubled quotes for one) or up to white space; at most 261
// characters into out (262 bytes). *quoted tells which.
const char *Value(const char *p, char *out, bool *quoted) {
  // For example 'a''b' gives a'b. Inside quotes, characters past the limit are dropped but the
  // text is still consumed up to the closing quote or the end of the text.
  size_t n = 0;
  *quoted = *p == '\'';
  if (*quoted) {
    ++p;
    while (*p != '\0') {
      if (*p == '\'') {
        if (p[1] == '\'') {
          if (n < kNameMax) out[n++] = '\'';
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      if (n < kNameMax) out[n++] = *p;
      ++p;
    }
  } else {
    while (*p != '\0' && !IsWhite(*p) && n < kNameMax) out[n++] = *p++;
  }
  out[n] = '\0';
  return p;
}

// The state of one parse. cur is the record that options write to: scratch at first, then the
// newest element of args->pMaps. code is 0 while the parse goes on, -1 after a help request and an
// error code otherwise; the loop in ParseArgs stops as soon as it is not 0.
struct Parser {
  RunArguments *args;
  MAPSTORUN scratch;  // options before the first map name land here
  MAPSTORUN *cur;
  bool console;
  int code = 0;

  // Only records the code. The caller has to return by itself, for which the option methods use
  // "return Fail(code), p".
  bool Fail(int c) {
    code = c;
    return false;
  }
  bool Echo(const char *text) {
    // ParseArgs does not free an echo text of the scratch record, so none may be built there.
    if (cur == &scratch) return true;
    if (!AppendArg(cur, args, text)) return Fail(kMemFail);
    return true;
  }
  // Stores the letter in szBadOption next to the code, so that the error can name the option.
  bool Bad(char letter, int c) {
    args->szBadOption[0] = letter;
    args->szBadOption[1] = '\0';
    return Fail(c);
  }
  // An option letter that is not one: a person at the console is shown what the letters are.
  bool BadLetter(char letter) {
    if (console) DoHelp(HELP_GENERAL);
    return Bad(letter, kBadCmdLine);
  }

  const char *MapName(const char *p);
  const char *Option(const char *p);
  const char *WarningOption(const char *p, char letter, bool fail);
  const char *CardOption(const char *p, char io, char letter);
  const char *AuditOption(const char *p, char letter);
  const char *TraceOption(const char *p, char letter);
};

// -A[E][D][U][M][S][P][C][B]...[+][=dir]: audit sections (R on error, W on warning or error; D
// with 1 or 2 for the size check), unique names, in memory, sized, append and location.
const char *Parser::AuditOption(const char *p, char letter) {
  MAPSTORUN *r = cur;
  // The option replaces the audit settings that InitStuff took from the map, and those of an
  // earlier -A, instead of adding to them.
  r->bAuditAppend = r->dwAuditData = r->dwAuditSummary = r->bAuditUnique = r->bAuditInMemory = r->bAuditSized = 0;
  r->dwAuditMapSettings = r->dwAuditDataSettings = r->dwAuditBurst = 0;
  r->eo.bAuditOn = 0;
  r->eo.dwAuditData = 0;
  r->mlo.bySizeValidation = 0;
  // Echo part of each letter in the order E D U M S P C B.
  const char order[] = "EDUMSPCB";
  // One slot per letter, long enough for the longest part, such as "DR2", and its terminator. The
  // echo thus comes out in a fixed order whatever was typed: -AMD is echoed as -ADM, and a
  // repeated letter keeps its last form.
  char parts[8][4] = {};
  // The test for the end of the text is needed because strchr also finds the terminating zero of
  // order.
  while (*p != '\0' && strchr(order, toupper(static_cast<unsigned char>(*p))) != nullptr) {
    char typed = *p;
    char up = static_cast<char>(toupper(static_cast<unsigned char>(typed)));
    int slot = static_cast<int>(strchr(order, up) - order);
    char *part = parts[slot];
    size_t pn = 0;
    part[pn++] = typed;
    ++p;
    uint32_t *section = nullptr;
    switch (up) {
      case 'E': section = &r->dwAuditSummary; break;
      case 'D': section = &r->dwAuditData; break;
      case 'P': section = &r->dwAuditMapSettings; break;
      case 'C': section = &r->dwAuditDataSettings; break;
      case 'B': section = &r->dwAuditBurst; break;
      case 'U': r->bAuditUnique = 1; break;
      case 'M': r->bAuditInMemory = 1; break;
      case 'S': r->bAuditSized = 1; break;
      default: break;
    }
    // The low part of a section is 1 for plain, 2 for R and 3 for W, and the bit 0x10000 is added
    // by D2: -ADR2 gives 0x10002. The bit is kept when the letter is repeated.
    if (section != nullptr) {
      *section = (*section & 0x10000u) | 1u;
      r->eo.bAuditOn = 1;
      char mode = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
      if (mode == 'R' || mode == 'W') {
        *section = (*section & 0x10000u) | (mode == 'R' ? 2u : 3u);
        part[pn++] = *p++;
      }
      if (up == 'D' && (*p == '1' || *p == '2')) {
        if (*p == '2') {
          r->dwAuditData |= 0x10000u;
          r->eo.dwAuditData |= 0x10000u;
          r->mlo.bySizeValidation = 1;
        }
        part[pn++] = *p++;
      }
    }
    part[pn] = '\0';
  }
  // A mode letter or digit left over here follows no section that takes it, as the R in -AUR does.
  char next = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  if (next == 'R' || next == 'W' || *p == '1' || *p == '2') return Fail(kBadA), p;
  // Sized data needs the in-memory switch: -AS is refused, -AMS is accepted.
  if (r->bAuditSized && !r->bAuditInMemory) return Fail(kBadA), p;
  bool append = false;
  if (*p == '+') {
    r->bAuditAppend = 1;
    append = true;
    ++p;
  }
  char dir[kNameMax + 1] = "";
  bool quoted = false, withDir = false;
  if (*p == '=') {
    withDir = true;
    p = Value(p + 1, dir, &quoted);
    size_t n = strlen(dir);
    // One trailing slash goes, but a lone "/" stays the root directory.
    if (n > 1 && dir[n - 1] == '/') dir[n - 1] = '\0';
    snprintf(r->szAuditPath, sizeof r->szAuditPath, "%s", dir);
  } else if (!EndOk(p)) {
    return Fail(kBadA), p;
  }
  if (r->eo.bAuditOn) r->eo.dwAuditData = r->dwAuditData;
  // The longest echo is 3 characters of option, 24 of parts, a plus, an equals sign, two quotes
  // and 261 of directory, 292 in all. It fits, so n stays a valid offset for the next snprintf.
  char echo[400];
  int n = snprintf(echo, sizeof echo, " -%c", letter);
  for (const auto &part : parts) n += snprintf(echo + n, sizeof echo - n, "%s", part);
  if (append) n += snprintf(echo + n, sizeof echo - n, "+");
  if (withDir) snprintf(echo + n, sizeof echo - n, "=%s%s%s", quoted ? "'" : "", dir, quoted ? "'" : "");
  Echo(echo);
  return p;
}

// -T[I[from[:to]]|IC<card>][O[C<card>]][S][=dir]: the trace of inputs, outputs and a summary.
const char *Parser::TraceOption(const char *p, char letter) {
  MapLoadOptions *m = &cur->mlo;
  // Clearing the flags drops what the map itself asks to trace; the parts typed below switch their
  // own tracing on again.
  cur->bTraceOption = 1;
  m->byTraceFlags = 0;
  m->wTraceInCard = 0;
  cur->szTracePath[0] = '\0';
  char in[48] = "", out[16] = "", sum[4] = "";
  for (;;) {
    char up = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (up == 'I') {
      char typed = *p++;
      m->byTraceFlags |= LVX_TRACE_INPUT;
      m->wTraceInCard = 0;
      m->dwTraceFrom = m->dwTraceTo = 0;
      unsigned long from = 0, to = 0, card = 0;
      bool got;
      if (toupper(static_cast<unsigned char>(*p)) == 'C') {
        char c = *p++;
        // At most two digits. With IC0, or IC without a number, no card is selected and the echo
        // shows a plain I.
        p = Digits(p, 2, &card, &got);
        m->wTraceInCard = static_cast<uint16_t>(card);
        if (card != 0) snprintf(in, sizeof in, "%c%c%d", typed, c, static_cast<int>(card));
        else snprintf(in, sizeof in, "%c", typed);
      } else {
        // -TI10:20S gives the range 10 to 20 with input and summary flags. A missing end stays 0,
        // so -TI10 is echoed as -TI10:0.
        p = Digits(p, 9, &from, &got);
        if (*p == ':') p = Digits(p + 1, 9, &to, &got);
        m->dwTraceFrom = static_cast<uint32_t>(from);
        m->dwTraceTo = static_cast<uint32_t>(to);
        if (from != 0 || to != 0) snprintf(in, sizeof in, "%c%ld:%ld", typed, static_cast<long>(from), static_cast<long>(to));
        else snprintf(in, sizeof in, "%c", typed);
      }
    } else if (up == 'O') {
      char typed = *p++;
      m->byTraceFlags |= LVX_TRACE_OUTPUT;
      m->wTraceOutCard = 0;
      unsigned long card = 0;
      bool got;
      if (toupper(static_cast<unsigned char>(*p)) == 'C') {
        char c = *p++;
        p = Digits(p, 2, &card, &got);
        m->wTraceOutCard = static_cast<uint16_t>(card);
        if (card != 0) snprintf(out, sizeof out, "%c%c%d", typed, c, static_cast<int>(card));
        else snprintf(out, sizeof out, "%c", typed);
      } else {
        snprintf(out, sizeof out, "%c", typed);
      }
    } else if (up == 'S') {
      snprintf(sum, sizeof sum, "%c", *p++);
      m->byTraceFlags |= LVX_TRACE_SUMMARY;
    } else {
      break;
    }
  }
  char dir[kNameMax + 1] = "";
  bool quoted = false, withDir = false;
  if (*p == '=') {
    p = Value(p + 1, dir, &quoted);
    // A location only counts with something to trace.
    withDir = m->byTraceFlags != 0;
    if (withDir) snprintf(cur->szTracePath, sizeof cur->szTracePath, "%s", dir);
  } else if (!EndOk(p)) {
    return Fail(kBadT), p;
  }
  // The map's trace switch follows what was typed: a bare -T traces nothing and switches it off.
  cur->eo.bTraceOn = m->byTraceFlags != 0 ? 1 : 0;
  char echo[400];
  int n = snprintf(echo, sizeof echo, " -%c%s%s%s", letter, in, out, sum);
  if (withDir) snprintf(echo + n, sizeof echo - n, "=%s%s%s", quoted ? "'" : "", dir, quoted ? "'" : "");
  Echo(echo);
  return p;
}

// Reads a map name, makes it an absolute path with an extension, and appends a record for it. The
// record is counted in wMapCount only when it has its cards and its echo text, because
// FreeParsedMaps walks the counted records; a failure before that point has to release what it
// allocated itself.
const char *Parser::MapName(const char *p) {
  // Four bytes beyond the longest name leave room for the ".qmc" added below.
  char name[kNameMax + 1 + 4];
  const char *quote = "";
  const char *next = GetParseArgFile(p, name, &quote);
  if (next == p) {
    Fail(kBadCmdLine);
    return p;
  }
  size_t len = strlen(name);
  if (len == kNameMax) {
    // The reader stops at its limit and leaves the rest in the text, where it would be read as
    // another map: a name that does not fit is refused instead. A quoted name that fills the
    // field exactly still has its closing quote to consume, also when its last character was a
    // doubled quote.
    bool cut;
    if (*quote == '\'') {
      cut = *next != '\0';
      if (*next == '\'' && next[1] != '\'') {
        cut = false;
        ++next;
      }
    } else {
      cut = *next != '\0' && !IsWhite(*next);
    }
    if (cut) {
      Fail(kPathTooLong);
      return p;
    }
  }
  // A dot among the last four characters counts as an extension: "sales.v1" stays as it is and
  // "sales" becomes "sales.qmc". Names shorter than five characters get the ending in any case, so
  // "a.b" becomes "a.b.qmc".
  bool ext = false;
  if (len >= 5)
    for (size_t i = len - 1; i >= len - 4; --i)
      if (name[i] == '.') ext = true;
  if (!ext) {
    memcpy(name + len, ".qmc", 5);
    len += 4;
  }
  // The base name: from the character before a four-character extension back to the last '/'.
  const char *slash = strrchr(name, '/');
  const char *base = slash != nullptr ? slash + 1 : name + 1;
  long baseLen = static_cast<long>(name + len - 4 - base);
  if (baseLen > kBaseNameMax) {
    snprintf(args->szBadOption, sizeof args->szBadOption, "%.6s...", base);
    Fail(kBadMapName);
    return p;
  }
  // A request running inside a parent map may name only one map, unless it comes from the console.
  if (args->wMapCount != 0 && args->bInProcess && !console) {
    Fail(kBadCmdLine);
    return p;
  }
  MAPSTORUN *grown = static_cast<MAPSTORUN *>(realloc(args->pMaps, (args->wMapCount + 1u) * sizeof(MAPSTORUN)));
  if (grown == nullptr) {
    if (console) galv_printf("\nNot enough memory to run all maps.\n");
    Fail(kMemFail);
    return p;
  }
  // Records already named keep their place; their back pointers stay valid (they point at args).
  args->pMaps = grown;
  MAPSTORUN *run = &grown[args->wMapCount];
  memset(run, 0, sizeof *run);
  if (name[0] == '/') {
    if (len >= sizeof run->szMapPath) {
      Fail(kPathTooLong);
      return p;
    }
    memcpy(run->szMapPath, name, len + 1);
  } else {
    // A relative name is joined to the current directory, without a leading "./": "./m.qmc" in
    // /data becomes /data/m.qmc. The full path is also what the comparison with the loaded map
    // below needs.
    char cwd[260];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      if (console) galv_printf("\nInvalid directory specified.\n");
      Fail(kBadCmdLine);
      return p;
    }
    const char *rel = (len > 2 && name[0] == '.' && name[1] == '/') ? name + 2 : name;
    int n = snprintf(run->szMapPath, sizeof run->szMapPath, "%s/%s", cwd, rel);
    if (n < 0 || static_cast<size_t>(n) >= sizeof run->szMapPath) {
      // A joined path that does not fit is refused, never cut into another name.
      run->szMapPath[0] = '\0';
      Fail(kPathTooLong);
      return p;
    }
  }
  int fetch = 1;
  MapRecord *loaded = args->pMapRecord;
  // When the request's map record already holds this very map, its cards and options are copied
  // and the file is not read again. The copy is needed because FreeParsedMaps frees the run's
  // cards.
  if (loaded != nullptr && strcmp(loaded->szMapPath, run->szMapPath) == 0) {
    size_t bytes = static_cast<size_t>(loaded->dwCardCount) * sizeof(CARDINFO);
    run->mlo.lpCards = static_cast<CARDINFO *>(malloc(bytes ? bytes : 1));
    if (run->mlo.lpCards == nullptr) {
      if (console) galv_printf("\nNot enough memory to run all maps.\n");
      Fail(kMemFail);
      return p;
    }
    if (bytes) memcpy(run->mlo.lpCards, loaded->pCards, bytes);
    run->eo = loaded->eo;
    run->mlo.nCards = loaded->dwCardCount;
    fetch = 0;
  }
  // Must precede InitStuff, which resets the request's switches through this pointer.
  run->pRunArgs = args;
  InitStuff(run, fetch);
  run->pszCmdEcho = static_cast<char *>(calloc(kEchoStart, 1));
  if (run->pszCmdEcho == nullptr) {
    // The record is not counted yet, so FreeParsedMaps would not reach these cards.
    free(run->mlo.lpCards);
    run->mlo.lpCards = nullptr;
    Fail(kMemFail);
    return p;
  }
  run->dwCmdEchoSize = kEchoStart;
  args->wMapCount++;
  run->pRunArgs = args;
  // Options from here on go to this record. Until this line cur may still point into the array
  // that realloc moved, so nothing above may use it.
  cur = run;
  char text[sizeof run->szMapPath + 4];
  snprintf(text, sizeof text, "%s%s%s", quote, run->szMapPath, quote);
  if (!AppendArg(run, args, text)) Fail(kMemFail);
  // An alias of the echo text and not a second allocation; AppendArg moves it along when the text
  // grows.
  run->pszCommand = run->pszCmdEcho;
  return next;
}

// Builds the mask from codes parted by colons. -F puts its eight bits at the bottom and -Z sixteen
// bits higher: -F14:21 gives 0x05, -Z!14 gives 0xFE0000, and -F without codes gives 0xFF. The mask
// is written whole, so of several such options for one map the last one counts.
const char *Parser::WarningOption(const char *p, char letter, bool fail) {
  const int err = fail ? kBadF : kBadZ;
  cur->dwWarningMask = 0;
  cur->eo.bOneWarningAction = 0;
  const int shift = fail ? 0 : 16;
  char typed[64];
  size_t tn = 0;
  bool negate = false;
  if (*p == '!') {
    negate = true;
    typed[tn++] = '!';
    ++p;
  }
  uint32_t bits = 0;
  bool any = false;
  for (;;) {
    unsigned long w;
    bool got;
    const char *start = p;
    p = Digits(p, 3, &w, &got);
    // Reached at once for an option without codes, and also after a trailing colon, which is
    // accepted.
    if (!got) break;
    int bit = -1;
    for (int i = 0; i < 8; ++i)
      if (kWarnings[i] == w) bit = i;
    if (bit < 0) {
      Fail(err);
      return p;
    }
    bits |= 1u << bit;
    any = true;
    size_t len = static_cast<size_t>(p - start);
    // Repeating codes could make the option any length; 50 characters stay within typed and within
    // the echo buffer below.
    if (tn + len > 50) {
      Fail(err);
      return p;
    }
    memcpy(typed + tn, start, len);
    tn += len;
    if (*p != ':') break;
    if (tn + 1 > 50) {
      Fail(err);
      return p;
    }
    typed[tn++] = ':';
    ++p;
  }
  typed[tn] = '\0';
  if (!EndOk(p)) {
    Fail(err);
    return p;
  }
  // Without codes, or with a leading !, all eight bits are set first; the negated codes are then
  // taken out.
  uint32_t byte = (!any || negate) ? 0xFFu : 0u;
  if (negate) byte &= ~bits;
  else byte |= bits;
  cur->dwWarningMask = byte << shift;
  char echo[80];
  snprintf(echo, sizeof echo, " -%c%s", letter, typed);
  Echo(echo);
  return p;
}

// A quoted text of a sub-option: from after the opening quote up to the next quote, at most
// max characters into out. Returns the position after the closing quote, or null when the text
// is longer than out or the closing quote is missing.
const char *QuotedUpTo(const char *p, char *out, size_t max) {
  // Unlike in Value, a doubled quote is not folded here: the first quote ends the text.
  size_t n = 0;
  while (*p != '\0' && *p != '\'') {
    if (n >= max) return nullptr;
    out[n++] = *p++;
  }
  out[n] = '\0';
  if (*p != '\'') return nullptr;
  return p + 1;
}

// Reads echo data after white space: quoted with ' (doubled quotes for one, up to the closing
// quote) or up to white space. *quoted tells which.
const char *EchoData(const char *p, std::string *data, bool *quoted) {
  while (IsWhite(*p)) ++p;
  *quoted = *p == '\'';
  if (*quoted) {
    ++p;
    while (*p != '\0') {
      if (*p == '\'') {
        if (p[1] == '\'') {
          data->push_back('\'');
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      data->push_back(*p++);
    }
  } else {
    while (*p != '\0' && !IsWhite(*p)) data->push_back(*p++);
  }
  return p;
}

// -I / -O card overrides: type letter (A adapter, F file, E echo, H parent card, D database,
// M named adapter, P data by address), card number, sub-options, then the source or target.
const char *Parser::CardOption(const char *p, char io, char letter) {
  // Reads the type and card number, then the sub-options, then the source or target. io tells
  // input from output, while letter is the option letter for the error text; they differ for -EI
  // and -EO, where letter is the E.
  const bool input = toupper(static_cast<unsigned char>(io)) == 'I';
  const int err = input ? kBadI : kBadO;
  // An override belongs to a map's record, so a map name has to come before it.
  if (cur == &scratch) {
    Bad(letter, kBadCmdLine);
    return p;
  }
  // The override is built here and only counted when the whole option is accepted.
  CARDINFO *ovr = static_cast<CARDINFO *>(calloc(1, sizeof(CARDINFO)));
  if (ovr == nullptr) {
    if (console) galv_printf("\nNot enough memory to override card names\n");
    Fail(kMemFail);
    return p;
  }
  // Frees the block on each way out, also on success, where the override has been copied into the
  // run's array by value.
  struct Release {
    CARDINFO *c;
    ~Release() { free(c); }
  } release{ovr};
  if (input) ovr->bCardFlags |= LVX_CARD_INPUT;
  char typeText[140];
  size_t tt = 0;
  char type = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  // Tells whether the X sub-option is allowed, which needs a file, echo data, data by address or
  // an adapter with a name.
  bool named = false;
  if (*p == '\0') return Fail(err), p;
  typeText[tt++] = *p;
  switch (type) {
    case 'F': ovr->wCardType = LVX_CARD_FILE, named = true; break;
    case 'E': ovr->wCardType = LVX_CARD_ECHO, named = true; break;
    case 'H': ovr->wCardType = LVX_CARD_PARENT; break;
    case 'D': ovr->wCardType = LVX_CARD_DB; break;
    case 'P':
      // Data by address is only for callers in this process that pass real addresses, never for
      // a text that arrives from a map rule or a command file.
      if (!args->sw.bByAddress) return Fail(err), p;
      ovr->wCardType = kByAddressType, named = true;
      break;
    case 'A':
    case 'M': {
      ovr->wCardType = type == 'A' ? LVX_CARD_APP : 0;
      ++p;
      char adapter[130];
      size_t an = 0;
      // Without quotes the name ends at the first digit, where the card number begins: Aabc12 is
      // adapter abc on card 12. A name that itself contains digits therefore has to be quoted.
      bool quotedName = *p == '\'';
      if (quotedName) {
        const char *after = QuotedUpTo(p + 1, adapter, 128);
        if (after == nullptr) return Fail(err), p;
        an = strlen(adapter);
        p = after;
      } else {
        const size_t limit = type == 'M' ? 18 : 128;
        while (*p != '\0' && !isdigit(static_cast<unsigned char>(*p)) && !IsWhite(*p) && an < limit)
          adapter[an++] = *p++;
        adapter[an] = '\0';
      }
      // A without a name keeps the general application type set above; M looks its name up even
      // when it is empty.
      if (an != 0 || type == 'M') ovr->wCardType = static_cast<uint16_t>(GetAdptFromString(adapter, 2));
      named = an != 0 || type == 'M';
      tt += static_cast<size_t>(snprintf(typeText + tt, sizeof typeText - tt, "%s%s%s", quotedName ? "'" : "",
                                         adapter, quotedName ? "'" : ""));
      // For the other types p still stands on the type letter, so this step back makes the common
      // ++p below right for both.
      --p;
      break;
    }
    default:
      Fail(err);
      return p;
  }
  typeText[tt] = '\0';
  ++p;
  unsigned long card;
  bool got;
  const char *digits = p;
  p = Digits(p, 3, &card, &got);
  // Stored before the check, so that a failure from here on reports the card number as typed.
  snprintf(args->szBadOption, sizeof args->szBadOption, "%.*s", static_cast<int>(p - digits), digits);
  // Cards count from 1, and the three digits read above limit them to 999.
  if (!got || card == 0) {
    Fail(err);
    return p;
  }
  ovr->wCardNo = static_cast<uint16_t>(card);
  // Collects which settings were given, so that a zero value can be told from a setting that was
  // not typed.
  ovr->wOverrideBits = 0;
  std::string subs;
  bool noReturn = false, lengthPrefix = false, haveSize = false;
  unsigned long echoSize = 0;
  uint16_t deleteMode = 0;
  uint8_t workOrAppend = 0;
  while (*p != '\0' && !IsWhite(*p)) {
    // Only the letters listed below can be negated. The end of the text is tested first because
    // strchr would find the terminating zero as well.
    bool neg = false;
    if (*p == '!') {
      neg = true;
      ++p;
      if (*p == '\0' || strchr("W+BXRUK", toupper(static_cast<unsigned char>(*p))) == nullptr) return Fail(err), p;
      subs.push_back('!');
    }
    char s = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    subs.push_back(*p);
    ++p;
    switch (s) {
      // S has two meanings: for an input it is the byte count of echo data or data by address, for
      // an output it asks for a length before the echoed data.
      case 'S':
        if (input) {
          if (type != 'E' && type != 'P') return Fail(kBadI), p;
          const char *d = p;
          p = Digits(p, 9, &echoSize, &got);
          if (!got) return Fail(kEchoSize), p;
          subs.append(d, static_cast<size_t>(p - d));
          haveSize = true;
        } else {
          lengthPrefix = true;
        }
        break;
      case 'E': {
        const char *modes = "NAFS";
        const char *m = *p != '\0' ? strchr(modes, toupper(static_cast<unsigned char>(*p))) : nullptr;
        if (m == nullptr) return Fail(err), p;
        // The position of the letter is the stored value: N is 0, A is 1, F is 2 and S is 3.
        ovr->bValidation = static_cast<uint8_t>(m - modes);
        ovr->wOverrideBits |= LVX_OVR_VALIDATION;
        subs.push_back(*p++);
        break;
      }
      case 'P': {
        char scope = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (scope == 'M') ovr->wScope = 1;
        else if (scope == 'B') ovr->wScope = 2;
        else if (scope == 'C') ovr->wScope = 4;
        else return Fail(err), p;
        ovr->wOverrideBits |= LVX_OVR_SCOPE;
        subs.push_back(*p++);
        break;
      }
      case 'A': {
        char w = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (w != 'I' && w != 'F') return Fail(err), p;
        // The card layer reads a non-zero word as "ignore the adapter's warnings".
        ovr->dwIgnoreWarnings = w == 'I' ? 1 : 0;
        ovr->wOverrideBits |= LVX_OVR_IGNORE_WARNINGS;
        subs.push_back(*p++);
        break;
      }
      case 'U':
        // The stored word is the reverse of the letter: U stores 0 and !U stores 1.
        ovr->dwIntegral = neg ? 1 : 0;
        ovr->wOverrideBits |= LVX_OVR_INTEGRAL;
        break;
      case 'F': {
        if (!input) return Fail(kBadO), p;
        const char *d = p;
        unsigned long count = 0;
        p = Digits(p, 9, &count, nullptr);
        subs.append(d, static_cast<size_t>(p - d));
        ovr->dwInputSetting = static_cast<uint32_t>(count);
        ovr->wOverrideBits |= LVX_OVR_INPUT_SETTING;
        break;
      }
      case 'K': {
        // A negated K is accepted and means nothing more than K.
        ovr->wOverrideBits |= LVX_OVR_BACKUP;
        // Starting values that the characters after K change: 1 clears dwBackupAlways, + appends
        // and U takes the default name. K1+'x.bak' gives always 0 and append 1, and as the name
        // has no slash it is placed in the map's directory.
        ovr->dwBackupOn = 1;
        ovr->dwBackupAlways = 1;
        ovr->dwBackupAppend = 0;
        ovr->dwBackupInMapDir = 0;
        ovr->dwBackupDefaultName = 0;
        ovr->wBackupType = 0;
        for (;;) {
          if (*p == '1') ovr->dwBackupAlways = 0;
          else if (*p == '+') ovr->dwBackupAppend = 1;
          else if (*p == 'u' || *p == 'U') ovr->dwBackupDefaultName = 1;
          else break;
          subs.push_back(*p++);
        }
        if (*p == '\'') {
          char path[LVX_CARD_BACKUP_LEN];
          const char *after = QuotedUpTo(p + 1, path, sizeof path - 1);
          if (after == nullptr) return Fail(err), p;
          memcpy(ovr->szBackupPath, path, strlen(path) + 1);
          if (strchr(path, '/') == nullptr) ovr->dwBackupInMapDir = 1;
          subs.append(p, static_cast<size_t>(after - p));
          p = after;
        } else if (ovr->dwBackupDefaultName) {
          ovr->dwBackupInMapDir = 1;
        } else {
          // With neither a path nor U there is nowhere to back up to, so the override switches the
          // backup off.
          ovr->dwBackupOn = 0;
          ovr->szBackupPath[0] = '\0';
        }
        break;
      }
      case 'X':
        if (!named) return Fail(err), p;
        // !X stores 0, X stores 1 and X0 stores 2. X and X0 also keep echo data from being
        // returned, through noReturn.
        deleteMode = neg ? 0 : 1;
        if (!neg && *p == '0') {
          deleteMode = 2;
          subs.push_back(*p++);
        }
        noReturn = !neg;
        ovr->wOverrideBits |= LVX_OVR_ONSUCCESS;
        break;
      case '+':
        if (input) return Fail(kBadI), p;
        if (neg) ovr->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_APPEND);
        else ovr->bCardFlags |= LVX_CARD_APPEND;
        // Set for the negated form too: it marks that the choice was made, while the card flag
        // holds the choice itself.
        workOrAppend = 1;
        break;
      case 'W':
        if (!input) return Fail(kBadO), p;
        if (neg) ovr->bCardFlags &= static_cast<uint8_t>(~LVX_CARD_REUSE_WORK);
        else ovr->bCardFlags |= LVX_CARD_REUSE_WORK;
        workOrAppend = 1;
        break;
      case 'B': {
        if (type == 'E') return Fail(err), p;
        uint32_t v = neg ? 0 : 1;
        // The run block is a byte array with fields at fixed offsets; memcpy writes them without
        // relying on their alignment.
        memcpy(ovr->abRunBlock + LVX_RB_ROLLBACK, &v, sizeof v);
        ovr->wOverrideBits |= LVX_OVR_ROLLBACK;
        break;
      }
      case 'R': {
        if (type == 'E') return Fail(err), p;
        unsigned long count = 0, interval = 0;
        // R3:10 stores three attempts and an interval of 10, and a missing interval counts as 0.
        // !R reads no numbers and stores zero for both.
        if (!neg) {
          p = Digits(p, 6, &count, nullptr);
          while (*p != '\0' && *p != ':' && !IsWhite(*p)) ++p;
          if (*p == ':') p = Digits(p + 1, 6, &interval, nullptr);
          char part[32];
          snprintf(part, sizeof part, "%lu:%lu", count, interval);
          subs += part;
        }
        uint32_t c32 = static_cast<uint32_t>(count), i32 = static_cast<uint32_t>(interval);
        memcpy(ovr->abRunBlock + LVX_RB_RETRY_ATTEMPTS, &c32, sizeof c32);
        memcpy(ovr->abRunBlock + LVX_RB_RETRY_INTERVAL, &i32, sizeof i32);
        ovr->wOverrideBits |= LVX_OVR_RETRY;
        break;
      }
      case 'M': {
        // This text goes to the first of the map's own cards, not to the override being built.
        CARDINFO *first = cur->mlo.lpCards;
        if (*p == '\'') {
          char text[LVX_CARD_SCHEMA_LEN];
          const char *after = QuotedUpTo(p + 1, text, sizeof text - 1);
          if (after == nullptr) return Fail(err), p;
          if (first != nullptr) memcpy(first->szSchemaLocation, text, strlen(text) + 1);
          subs.append(p, static_cast<size_t>(after - p));
          p = after;
        } else if (first != nullptr) {
          first->szSchemaLocation[0] = '\0';
        }
        break;
      }
      default:
        Fail(err);
        return p;
    }
  }
  // Written after the loop, so the field is also set when X was not typed; wOverrideBits tells the
  // two cases apart.
  memcpy(ovr->abRunBlock + LVX_RB_ONSUCCESS, &deleteMode, sizeof deleteMode);
  ovr->abRunBlock[LVX_RB_REPLACE_FLAGS] = workOrAppend;
  ovr->abRunBlock[15] = 0;
  ovr->szCardLabel[0] = '\0';

  std::string source;
  bool quoted = false;
  EchoEntry entry;
  memset(&entry, 0, sizeof entry);
  bool makeEntry = false;
  // Frees echo data allocated below if a later step fails. Data that lie in the command text, or
  // that are given as an address, do not belong to this parser and are left alone.
  struct OwnedData {
    EchoEntry *e;
    ~OwnedData() {
      if (e != nullptr && !e->bCallerOwned && !e->bNumber) free(e->pData);
    }
  } owned{&entry};
  // Data by address become an echo card whose entry holds the address itself. With P1S20 140001,
  // card 1 gets address 140001 and length 20; without S the length is 0.
  if (ovr->wCardType == kByAddressType && type == 'P') {
    snprintf(ovr->szCardText, sizeof ovr->szCardText, "%s", LVX_ECHO_MARKER);
    ovr->wCardType = LVX_CARD_ECHO;
    makeEntry = true;
    entry.bInline = input ? 1 : 0;
    entry.bNoEcho = noReturn ? 1 : 0;
    entry.bCallerOwned = 1;
    entry.bLengthPrefix = 1;
    entry.bNumber = 1;
    entry.wCardNo = ovr->wCardNo;
    if (input) {
      while (IsWhite(*p)) ++p;
      // A 64-bit address takes up to 20 digits.
      unsigned long address = 0;
      p = Digits(p, 20, &address, nullptr);
      entry.pData = reinterpret_cast<char *>(static_cast<uintptr_t>(address));
      entry.dwLen = static_cast<uint32_t>(echoSize);
    }
  } else if (ovr->wCardType == LVX_CARD_ECHO && type == 'E') {
    snprintf(ovr->szCardText, sizeof ovr->szCardText, "%s", LVX_ECHO_MARKER);
    makeEntry = true;
    entry.bInline = input ? 1 : 0;
    entry.bNoEcho = noReturn ? 1 : 0;
    entry.wCardNo = ovr->wCardNo;
    if (input) {
      if (card > 360) {
        if (console) galv_printf("\nInvalid card number for the echo-size option\n");
        return Fail(kBadI), p;
      }
      // pCommandEnd gives the true end of a command file's text, where sized data may contain zero
      // bytes that strlen would stop at.
      const char *end = args->pCommandEnd != nullptr ? args->pCommandEnd : p + strlen(p);
      if (haveSize && echoSize > 0) {
        // The data are the bytes after the one character that follows the option, not copied.
        if (*p == '\0' || p >= end || echoSize > static_cast<unsigned long>(end - p - 1)) return Fail(kEchoSize), p;
        // With E1S5 hello, p stands on the blank, the data are the five bytes after it and p then
        // moves on by 6. The entry points into the command text, which therefore has to outlive
        // the run.
        entry.pData = const_cast<char *>(p + 1);
        entry.dwLen = static_cast<uint32_t>(echoSize);
        entry.bCallerOwned = 1;
        source.assign(p + 1, echoSize);
        p += 1 + echoSize;
      } else if (haveSize) {
        // A size of zero gives an empty literal, marked as the caller's so that it is not freed.
        entry.pData = const_cast<char *>("");
        entry.bCallerOwned = 1;
      } else {
        std::string data;
        p = EchoData(p, &data, &quoted);
        entry.pData = static_cast<char *>(malloc(data.size() + 1));
        if (entry.pData == nullptr) {
          if (console) galv_printf("\nMemory alloc failure on echo\n");
          return Fail(kMemFail), p;
        }
        memcpy(entry.pData, data.c_str(), data.size() + 1);
        entry.dwLen = static_cast<uint32_t>(data.size());
        source = data;
      }
    } else {
      entry.bLengthPrefix = lengthPrefix ? 1 : 0;
    }
  } else {
    while (IsWhite(*p)) ++p;
    // A quoted source needs its closing quote, and a doubled quote stands for one. An unquoted
    // word beginning with a dash is the next option, so the override then gets an empty text; a
    // source that starts with a dash has to be quoted.
    if (*p == '\'') {
      quoted = true;
      ++p;
      bool closed = false;
      while (*p != '\0') {
        if (*p == '\'') {
          if (p[1] == '\'') {
            source.push_back('\'');
            p += 2;
            continue;
          }
          ++p;
          closed = true;
          break;
        }
        source.push_back(*p++);
      }
      if (!closed) return Fail(err), p;
    } else if (*p != '-') {
      while (*p != '\0' && !IsWhite(*p)) source.push_back(*p++);
    }
    if (source.size() > LVX_CARD_TEXT_LEN - 1) return Fail(err), p;
    memcpy(ovr->szCardText, source.c_str(), source.size() + 1);
  }

  CARDINFO *grown = static_cast<CARDINFO *>(
      realloc(cur->pOverrideCards, (static_cast<size_t>(cur->nOverrideCards) + 1) * sizeof(CARDINFO)));
  if (grown == nullptr) {
    if (console) galv_printf("\nNot enough memory to override card names\n");
    return Fail(kMemFail), p;
  }
  // Stored at once, since realloc may have released the old block. If the echo entry below cannot
  // be added, the array is merely larger and its count still correct.
  cur->pOverrideCards = grown;
  if (makeEntry) {
    EchoEntry *entries = static_cast<EchoEntry *>(realloc(cur->pEcho, (cur->nEcho + 1) * sizeof(EchoEntry)));
    if (entries == nullptr) {
      if (console) galv_printf("\nNot enough memory for echoing.\n");
      return Fail(kMemFail), p;
    }
    cur->pEcho = entries;
    entries[cur->nEcho++] = entry;
    owned.e = nullptr;  // the entry's data belong to the run now
    // Marks that at least one echo output of this run is to be returned to the caller.
    if (!input && !noReturn) cur->bEchoReturned = 1;
  }
  grown[cur->nOverrideCards++] = *ovr;
  // The echo is rebuilt from the parsed parts, so leading zeros of the card number vanish: -IF01
  // a.txt is echoed as -IF1 a.txt.
  std::string echo = " -";
  echo.push_back(io);
  echo += typeText;
  echo += std::to_string(card);
  echo += subs;
  echo += ' ';
  if (quoted) echo += '\'';
  echo += source;
  if (quoted) echo += '\'';
  Echo(echo.c_str());
  return p;
}

// p stands after the dash, and the result is the position where the walk goes on. After a failure
// that position no longer matters, because ParseArgs stops on the code.
const char *Parser::Option(const char *p) {
  char letter = *p;
  char up = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  char echo[400];
  unsigned long v;
  bool got;
  switch (up) {
    case 'I':
    case 'O':
      return CardOption(p + 1, letter, letter);
    case 'E': {
      char io = p[1];
      char iu = static_cast<char>(toupper(static_cast<unsigned char>(io)));
      if (iu != 'I' && iu != 'O') {
        BadLetter(io);
        return p;
      }
      // The first -E of a map discards the overrides collected for it so far; bEditCards then lets
      // further -E options add up. InitStuff clears the switch at each map name.
      if (cur != &scratch && !args->sw.bEditCards) {
        free(cur->pOverrideCards);
        cur->pOverrideCards = nullptr;
        cur->nOverrideCards = 0;
      }
      args->sw.bEditCards = 1;
      return CardOption(p + 2, io, letter);
    }
    case 'F':
    case 'Z':
      return WarningOption(p + 1, letter, up == 'F');
    case 'J':
      // Accepted without any effect; only the letter is consumed.
      return p + 1;
    case 'L':
      args->sw.bListCardInfo = 1;
      ++p;
      while (*p != '\0' && !IsWhite(*p)) ++p;
      snprintf(echo, sizeof echo, " -%c", letter);
      Echo(echo);
      return p;
    case 'D': {
      ++p;
      p = Digits(p, 4, &v, &got);
      // The value is 0 or a number from 1000 to 9999. -D alone gives 0, and 1 to 999 are refused.
      if ((!got && !EndOk(p)) || (v >= 1 && v <= 999)) return Fail(kBadD), p;
      cur->mlo.wCentury = static_cast<uint16_t>(v);
      snprintf(echo, sizeof echo, " -%c%d", letter, static_cast<int>(v));
      Echo(echo);
      return p;
    }
    case 'G': {
      ++p;
      // The set is built anew from the typed letters, so flags from the map's own options do not
      // remain. The echo has a fixed order: -GTS is echoed as -GST.
      cur->mlo.byValidationIgnore = 0;
      cur->eo.bValidationOn = 1;
      while (*p != '\0' && !IsWhite(*p)) {
        switch (toupper(static_cast<unsigned char>(*p))) {
          case 'R': cur->mlo.byValidationIgnore |= LVX_VAL_RESTRICT1; break;
          case 'S': cur->mlo.byValidationIgnore |= LVX_VAL_IGNORE_SIZE; break;
          case 'P': cur->mlo.byValidationIgnore |= LVX_VAL_IGNORE_PRESENTATION; break;
          case 'T': cur->mlo.byValidationIgnore |= LVX_VAL_RESTRICT2; break;
          default: return Fail(kBadG), p;
        }
        ++p;
      }
      uint8_t b = cur->mlo.byValidationIgnore;
      snprintf(echo, sizeof echo, " -%c%s%s%s%s", letter, (b & LVX_VAL_RESTRICT1) ? "R" : "",
               (b & LVX_VAL_IGNORE_SIZE) ? "S" : "", (b & LVX_VAL_IGNORE_PRESENTATION) ? "P" : "",
               (b & LVX_VAL_RESTRICT2) ? "T" : "");
      Echo(echo);
      return p;
    }
    case 'P': {
      ++p;
      cur->bPagingOption = 1;
      cur->mlo.dwPageSize = 65536;
      cur->mlo.wPageCount = 8;
      if (!isdigit(static_cast<unsigned char>(*p))) return Fail(kBadP), p;
      p = Digits(p, 4, &v, &got);
      // Sizes are even and between 2 and 1024 KiB: an odd number is rounded down and one out of
      // range becomes 64. -P33:10 gives 32768 bytes and 10 pages.
      unsigned long kib = (v >= 2 && v <= 1024) ? (v & ~1ul) : 64;
      cur->mlo.dwPageSize = static_cast<uint32_t>(kib * 1024);
      if (*p != ':' || !isdigit(static_cast<unsigned char>(p[1]))) return Fail(kBadP), p;
      unsigned long count;
      p = Digits(p + 1, 5, &count, &got);
      if (count == 0 || !EndOk(p)) return Fail(kBadP), p;
      cur->mlo.wPageCount = static_cast<uint16_t>(count);
      snprintf(echo, sizeof echo, " -%c%ld:%d", letter, static_cast<long>(kib), static_cast<int>(count));
      Echo(echo);
      return p;
    }
    case 'R': {
      ++p;
      // Held in args and not in the map's record. 2 stands when no number is typed, and only a
      // typed number sets bHasInterval.
      args->sw.nInterval = 2;
      p = Digits(p, 2, &v, &got);
      if (got) {
        args->sw.bHasInterval = 1;
        args->sw.nInterval = static_cast<uint32_t>(v);
      }
      if (!EndOk(p)) return Fail(kBadR), p;
      snprintf(echo, sizeof echo, " -%c%d", letter, static_cast<int>(args->sw.nInterval));
      Echo(echo);
      return p;
    }
    case 'U': {
      ++p;
      p = Digits(p, 2, &v, &got);
      if (!EndOk(p)) return Fail(kBadCmdLine), p;
      cur->eo.bBurstRestart = 1;
      cur->eo.wBurstRestartCount = static_cast<uint16_t>(v);
      return p;
    }
    case 'V': {
      ++p;
      // -V and -V0 leave this 1; -V5 stores 5.
      cur->mlo.wValidationStop = 1;
      cur->eo.bValidationOn = 1;
      if (!isdigit(static_cast<unsigned char>(*p)) && !EndOk(p)) return p;
      p = Digits(p, 2, &v, &got);
      char value[8] = "";
      if (v != 0) {
        cur->mlo.wValidationStop = static_cast<uint16_t>(v);
        snprintf(value, sizeof value, "%d", static_cast<int>(v));
      }
      snprintf(echo, sizeof echo, " -%c%s", letter, value);
      Echo(echo);
      return p;
    }
    case 'W': {
      ++p;
      // Replaces the map's own work file settings as a whole, so a bare -W clears all three
      // switches and the directory.
      cur->bDeleteWorkFiles = cur->bUniqueWorkFiles = cur->bWorkInMemory = 0;
      cur->szWorkDir[0] = '\0';
      // These keep the letters as typed, so the echo shows the user's case but in the fixed order
      // D, U, M.
      char d = 0, u = 0, m = 0;
      while (*p != '\0' && !IsWhite(*p) && *p != '=') {
        switch (toupper(static_cast<unsigned char>(*p))) {
          case 'D': cur->bDeleteWorkFiles = 1, d = *p; break;
          case 'U': cur->bUniqueWorkFiles = 1, u = *p; break;
          case 'M': cur->bWorkInMemory = 1, m = *p; break;
          default: return Fail(kBadW), p;
        }
        ++p;
      }
      char dir[kNameMax + 1] = "";
      bool quoted = false;
      bool withDir = *p == '=';
      if (withDir) {
        p = Value(p + 1, dir, &quoted);
        snprintf(cur->szWorkDir, sizeof cur->szWorkDir, "%s", dir);
      } else if (!EndOk(p)) {
        return Fail(kBadW), p;
      }
      int n = snprintf(echo, sizeof echo, " -%c", letter);
      if (d) echo[n++] = d;
      if (u) echo[n++] = u;
      if (m) echo[n++] = m;
      echo[n] = '\0';
      if (withDir)
        snprintf(echo + n, sizeof echo - n, "=%s%s%s", quoted ? "'" : "", dir, quoted ? "'" : "");
      Echo(echo);
      return p;
    }
    case 'Y': {
      ++p;
      // Both numbers are required, as in -Y3:10 for three retries and an interval of 10. They are
      // stored only after the whole option has been checked.
      cur->nRetries = cur->nRetryInterval = 0;
      cur->eo.bRetryOn = 1;
      if (!isdigit(static_cast<unsigned char>(*p))) return Fail(kBadY), p;
      unsigned long count, interval;
      p = Digits(p, 6, &count, &got);
      if (*p != ':' || !isdigit(static_cast<unsigned char>(p[1]))) return Fail(kBadY), p;
      p = Digits(p + 1, 6, &interval, &got);
      if (!EndOk(p)) return Fail(kBadY), p;
      cur->nRetries = static_cast<uint32_t>(count);
      cur->nRetryInterval = static_cast<uint32_t>(interval);
      snprintf(echo, sizeof echo, " -%c%d:%d", letter, static_cast<int>(count), static_cast<int>(interval));
      Echo(echo);
      return p;
    }
    case 'A':
      return AuditOption(p + 1, letter);
    case 'T':
      return TraceOption(p + 1, letter);
    case '?':
      // Help is for console requests only; the parse stops without a failure code.
      if (console && !DoExtendedHelpUsage(p + 1)) DoHelp(HELP_GENERAL);
      // Together with the code -1 this makes ParseArgs end with nothing to run and an error code
      // of 0.
      args->bFailed = 1;
      code = -1;
      return p;
    default:
      BadLetter(letter);
      return p;
  }
}

}  // namespace

extern "C" {

// Reads one name into a buffer that must hold 262 bytes. It returns where it stopped, which is
// after the closing quote, at white space, or at the limit with the rest unread; MapName tells
// these cases apart. quote receives the quote sign or an empty text, so that the echo can repeat
// the quoting.
const char *GetParseArgFile(const char *pos, char *name, const char **quote) {
  size_t n = 0;
  *quote = "";
  if (*pos == '\'') {
    *quote = "'";
    ++pos;
    while (*pos != '\0' && n < kNameMax) {
      if (*pos == '\'') {
        if (pos[1] == '\'') {
          name[n++] = '\'';
          pos += 2;
          continue;
        }
        ++pos;
        break;
      }
      name[n++] = *pos++;
    }
  } else {
    while (*pos != '\0' && !IsWhite(*pos) && n < kNameMax) name[n++] = *pos++;
  }
  name[n] = '\0';
  return pos;
}

// Adds text to the echo and grows the buffer in steps: with 250 characters in 256 bytes, 20 more
// need 271, so it grows to 512. A text longer than 256 gets its own length plus 256. If memory
// runs out, the old text is left as it was.
int AppendArg(MAPSTORUN *run, RunArguments *args, const char *text) {
  size_t have = run->pszCmdEcho != nullptr ? strlen(run->pszCmdEcho) : 0;
  size_t add = strlen(text);
  if (have + add + 1 > run->dwCmdEchoSize) {
    size_t grow = add > 256 ? add + 256 : 256;
    size_t size = run->dwCmdEchoSize + grow;
    char *bigger = static_cast<char *>(realloc(run->pszCmdEcho, size));
    if (bigger == nullptr) {
      args->wParseError = kMemFail;
      return 0;
    }
    memset(bigger + run->dwCmdEchoSize, 0, grow);
    // After MapName pszCommand is the same pointer as the echo text and must follow it, or it
    // would point at the released block.
    if (run->pszCommand == run->pszCmdEcho) run->pszCommand = bigger;
    run->pszCmdEcho = bigger;
    run->dwCmdEchoSize = static_cast<uint32_t>(size);
  }
  memcpy(run->pszCmdEcho + have, text, add + 1);
  return 1;
}

int ReturnToHomeDirectory(const char *path) { return path != nullptr ? chdir(path) : -1; }

void FixDirString(char *text) {
  if (text == nullptr) return;
  size_t n = strlen(text);
  // Removes one trailing slash, and only from a text longer than three characters: "/tmp/" becomes
  // "/tmp" while "/a/" stays.
  if (n > 3 && text[n - 1] == '/') text[n - 1] = '\0';
}

// Fills a new record from the map's stored options, as the base that the typed options then
// override; run later, it would wipe them out. With fetchCards 0 the caller must already have put
// the cards, their count and eo into the record.
void InitStuff(MAPSTORUN *run, int fetchCards) {
  snprintf(szAppName, sizeof szAppName, "%s", "Orvane Veltrane Corvel(TM)");
  bDone = bUsage = 0;
  RunArguments *args = run->pRunArgs;
  // These switches belong to the request but start afresh with each map name.
  if (args != nullptr) args->sw.bEditCards = args->sw.bListCardInfo = args->sw.bHasInterval = 0;
  if (fetchCards) {
    IoCallbackTable *table = InitGalvIO();
    if (table != nullptr) {
      uint16_t count = 0, error = 0;
      // A map that cannot be read is not refused here: the record gets null cards and a count of
      // 0, and the parse goes on.
      run->mlo.lpCards = GetCardInfo(run->szMapPath, &count, table, &run->eo, &error);
      run->mlo.nCards = run->mlo.lpCards != nullptr ? count : 0;
      FreeGalvIO(&table);
    }
  }
  const EXEOPTS *E = &run->eo;
  MapLoadOptions *m = &run->mlo;
  // Cleared without being freed, so the record must not own echo entries yet.
  run->pEcho = nullptr;
  run->nEcho = 0;
  run->bEchoReturned = 0;
  run->bNoCodeOnSuccess = 0;
  run->nOverrideCards = 0;
  run->bTraceOption = run->bPagingOption = 0;
  run->nRetries = E->bRetryOn ? E->wRetryCount : 0;
  run->nRetryInterval = E->bRetryOn ? E->wRetryInterval : 0;
  run->bDeleteWorkFiles = E->bDeleteWorkFiles;
  run->bUniqueWorkFiles = E->dwWorkFileKind == LVX_WORK_UNIQUE;
  run->bWorkInMemory = E->dwWorkFileKind == LVX_WORK_MEMORY;
  // Unique work files imply their deletion, whatever the map's own setting says.
  if (run->bUniqueWorkFiles) run->bDeleteWorkFiles = 1;
  if (E->bAuditOn) {
    run->bAuditAppend = E->bAuditAppend;
    run->bAuditUnique = E->bAuditUnique;
    run->bAuditInMemory = E->bAuditInMemory;
    run->dwAuditSummary = E->dwAuditSummary;
    run->dwAuditData = E->dwAuditData;
    run->dwAuditMapSettings = E->dwAuditMapSettings;
    run->dwAuditDataSettings = E->dwAuditDataSettings;
    run->bAuditSized = E->bAuditSized;
    run->dwAuditBurst = E->dwAuditBurst;
    // An audit that is on but has no section selected is switched off, since it would have nothing
    // to write.
    if (!run->dwAuditSummary && !run->dwAuditData && !run->dwAuditMapSettings && !run->dwAuditDataSettings &&
        !run->dwAuditBurst)
      run->eo.bAuditOn = 0;
    else
      m->bySizeValidation = (E->dwAuditData & LVX_AUDIT_SIZE_WORDING) ? 1 : 0;
  } else {
    run->bAuditAppend = run->bAuditUnique = run->bAuditInMemory = 0;
    run->dwAuditSummary = run->dwAuditData = run->dwAuditMapSettings = run->dwAuditDataSettings = 0;
    run->dwAuditBurst = 0;
  }
  m->byValidationIgnore = 0;
  if (E->bValidationOn) {
    if (E->dwValidationRestrict == 1) m->byValidationIgnore |= LVX_VAL_RESTRICT1;
    if (E->dwValidationRestrict == 2) m->byValidationIgnore |= LVX_VAL_RESTRICT2;
    if (E->bIgnorePresentation) m->byValidationIgnore |= LVX_VAL_IGNORE_PRESENTATION;
    if (E->bIgnoreSize) m->byValidationIgnore |= LVX_VAL_IGNORE_SIZE;
    m->wValidationStop = E->bValidationStop ? 1 : 0;
  }
  m->byTraceFlags = 0;
  m->wTraceInCard = m->wTraceOutCard = 0;
  m->dwTraceFrom = m->dwTraceTo = 0;
  if (E->bTraceOn) {
    if (E->bTraceInputs) {
      m->byTraceFlags |= LVX_TRACE_INPUT;
      if (E->wInTraceKind == 2) m->wTraceInCard = E->wInTraceCard;
      if (E->wInTraceKind == 3) m->dwTraceFrom = E->dwInTraceFrom, m->dwTraceTo = E->dwInTraceTo;
    }
    if (E->bTraceOutputs) {
      m->byTraceFlags |= LVX_TRACE_OUTPUT;
      if (E->wOutTraceKind == 2) m->wTraceOutCard = E->wOutTraceCard;
    }
    if (E->bTraceSummary) m->byTraceFlags |= LVX_TRACE_SUMMARY;
  }
  m->wCentury = E->bSlidingCenturyOn ? E->wSlidingCentury : 0;
  run->dwWarningMask = E->dwWarningMask;
  m->dwPageSize = static_cast<uint32_t>(E->wPageSizeKiB) * 1024u;
  m->wPageCount = E->wPageCount;
  m->hEngineAudit = -1;
  run->szMapDir[0] = run->szWorkDir[0] = run->szAuditPath[0] = run->szTracePath[0] = '\0';
  if (!E->bWorkInMapDir) snprintf(run->szWorkDir, sizeof run->szWorkDir, "%s", E->szWorkDir);
  // A location in the map's directory under the default name stays empty. In the map's directory
  // with a given name only the file name is kept, so /x/y/audit.log becomes audit.log; otherwise
  // the whole text is taken, less a trailing slash.
  auto location = [](char *field, size_t size, uint32_t inMapDir, uint32_t defaultName, const char *text) {
    if (inMapDir && defaultName) return;
    if (inMapDir) {
      const char *slash = strrchr(text, '/');
      snprintf(field, size, "%s", slash != nullptr ? slash + 1 : text);
    } else {
      snprintf(field, size, "%s", text);
      FixDirString(field);
    }
  };
  location(run->szTracePath, sizeof run->szTracePath, E->bTraceInMapDir, E->bTraceDefaultName, E->szTraceLocation);
  location(run->szAuditPath, sizeof run->szAuditPath, E->bAuditInMapDir, E->bAuditDefaultName, E->szAuditLocation);
}

// Releases what the records own, but neither the array nor its count, which belong to the caller.
// The freed pointers are nulled because RunMap calls this again after a failed parse has already
// done so.
void FreeParsedMaps(RunArguments *args) {
  for (uint16_t i = 0; args->pMaps != nullptr && i < args->wMapCount; ++i) {
    MAPSTORUN *run = &args->pMaps[i];
    free(run->pszCmdEcho);
    run->pszCmdEcho = nullptr;
    // Only an alias of the echo text just freed, so it is cleared and not freed.
    run->pszCommand = nullptr;
    free(run->mlo.lpCards);
    run->mlo.lpCards = nullptr;
    free(run->pOverrideCards);
    run->pOverrideCards = nullptr;
    run->nOverrideCards = 0;
    FreeRunRecordContents(run);
  }
}

// The result is in args: bFailed with wParseError, where an error code of 0 means a help request.
// The text has to stay in place until the maps have run, since sized echo data are used where they
// lie.
void ParseArgs(const char *text, RunArguments *args, int inCommandFile) {
  memset(args->szBadOption, 0, sizeof args->szBadOption);
  if (!inCommandFile) args->pParseBuffer = nullptr;
  if (text == nullptr) {
    args->sw.bAbort = 1;
    args->bFailed = 1;
    args->wParseError = kNoCmdLine;
    return;
  }
  args->bFailed = 0;
  Parser ps;
  memset(&ps.scratch, 0, sizeof ps.scratch);
  ps.args = args;
  ps.cur = &ps.scratch;
  ps.console = false;
  if (args->pMapSetHandle != nullptr) ps.console = args->pMapSetHandle->dwHostMode == HOST_MODE_CONSOLE;
  const char *p = text;
  const char *lastName = nullptr;
  while (*p != '\0' && ps.code == 0) {
    if (IsWhite(*p)) {
      ++p;
      continue;
    }
    // A semicolon starts a comment only at the start of a line; elsewhere it is an ordinary
    // character of a name or value.
    if (*p == ';' && (p == text || p[-1] == '\n')) {
      while (*p != '\0' && *p != '\n') ++p;
      continue;
    }
    // The whole rest of the text, blanks included, is the file name, so nothing can follow it. The
    // file is not opened here, and a command file cannot name another one.
    if (*p == '@') {
      if (inCommandFile) {
        ps.Fail(kRecursiveCmdFile);
        break;
      }
      size_t n = strlen(p + 1);
      if (n >= sizeof args->szCommandFile) {
        // A name that does not fit is refused rather than cut into another file's name.
        ps.Fail(kBadCmdLine);
        break;
      }
      memcpy(args->szCommandFile, p + 1, n + 1);
      break;
    }
    if (*p == '-') {
      if (p[1] == '\0') {
        ps.BadLetter(' ');
        break;
      }
      p = ps.Option(p + 1);
      continue;
    }
    // Ends the walk if MapName comes back without having moved on, which would otherwise loop
    // forever.
    if (p == lastName) {
      ps.Fail(kBadCmdLine);
      break;
    }
    lastName = p;
    p = ps.MapName(p);
  }
  // The scratch record is not among args->pMaps, so whatever it holds is released here.
  FreeEchoEntries(&ps.scratch);
  free(ps.scratch.pOverrideCards);
  if (ps.code == -1) {  // -? : nothing runs, no failure code
    args->bFailed = 1;
    args->wParseError = 0;
    FreeParsedMaps(args);
    return;
  }
  // One bad option refuses the whole request: the records parsed before it are released as well,
  // and no map runs.
  if (ps.code != 0) {
    args->sw.bAbort = 1;
    args->bFailed = 1;
    args->wParseError = static_cast<uint16_t>(ps.code);
    FreeParsedMaps(args);
  }
}

// Reads the named file whole and parses it. A file that cannot be read gives a non-zero code; an
// error in its text gives 0 with bFailed set, so the caller has to check both. The buffer stays in
// pParseBuffer because echo entries may point into it, and the caller frees it after the run.
int GetArgsFromFile(RunArguments *args) {
  auto fail = [&](int code, IoCallbackTable **table) {
    fnDoDebug("galvinit", __LINE__, errno, "", nullptr, GALV_DEBUG_INFO);
    args->bFailed = 1;
    if (*table != nullptr) {
      IoStateOf(*table)->pRunArgs = nullptr;
      FreeGalvIO(table);
    }
    return code;
  };
  IoCallbackTable *table = InitGalvIO();
  if (table == nullptr) return fail(101, &table);
  IoState *state = IoStateOf(table);
  state->pRunArgs = args;
  int32_t h = galvOpen(state, args->szCommandFile, 21, 0);
  if (h == -1) return fail(103, &table);
  int32_t size = galvSeek(state, h, 0, 2);
  // Command files are read whole; one larger than this is refused rather than read in part.
  const int32_t kMaxCommandFile = 16 * 1024 * 1024;
  if (size < 0 || size > kMaxCommandFile) {
    galvClose(state, h, 0);
    return fail(104, &table);
  }
  // The extra zero byte ends the text for the parser, also for an empty file.
  char *buffer = static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1));
  if (buffer == nullptr) {
    galvClose(state, h, 0);
    return fail(101, &table);
  }
  galvSeek(state, h, 0, 0);
  int32_t got = size > 0 ? galvRead(state, h, buffer, static_cast<uint32_t>(size)) : 0;
  if (got != size) {
    free(buffer);
    args->pParseBuffer = nullptr;
    galvClose(state, h, 0);
    return fail(104, &table);
  }
  args->pParseBuffer = buffer;
  // Both values are replaced for the file's parse only and put back afterwards. pCommandEnd must
  // mark the end of this buffer, because CardOption checks the size of echo data against it.
  const char *savedEnd = args->pCommandEnd;
  const uint32_t byAddress = args->sw.bByAddress;
  args->pCommandEnd = buffer + size;
  // A file's text never passes addresses.
  args->sw.bByAddress = 0;
  ParseArgs(buffer, args, 1);
  args->sw.bByAddress = byAddress;
  args->pCommandEnd = savedEnd;
  galvClose(state, h, 0);
  state->pRunArgs = nullptr;
  FreeGalvIO(&table);
  return 0;
}

// Puts the echo entries in card order, inputs before outputs: entries for output 1, input 2 and
// input 1 become input 1, input 2, output 1. Fewer than two entries need no work. If memory runs
// out, the result is 0 and the order is unchanged.
int SortEchoData(MAPSTORUN *run) {
  if (run->nEcho < 2) return 1;
  EchoEntry *work = static_cast<EchoEntry *>(malloc(run->nEcho * sizeof(EchoEntry)));
  if (work == nullptr) return 0;
  memcpy(work, run->pEcho, run->nEcho * sizeof(EchoEntry));
  // In the working copy this field marks entries that have been placed already.
  for (uint32_t i = 0; i < run->nEcho; ++i) work[i].dwReserved1 = 0;
  uint32_t next = 0;
  uint16_t n = RunCardCount(run);
  for (uint16_t i = 0; i < n && next < run->nEcho; ++i) {
    bool input = static_cast<int32_t>(i) < run->nInputs;
    // Numbers start at 1 separately for inputs and outputs: with two inputs, index 1 is input 2
    // and index 2 is output 1.
    uint16_t number = static_cast<uint16_t>(input ? i + 1 : i - run->nInputs + 1);
    for (uint32_t k = 0; k < run->nEcho; ++k) {
      if (work[k].dwReserved1 || (work[k].bInline != 0) != input || work[k].wCardNo != number) continue;
      run->pEcho[next] = work[k];
      run->pEcho[next].dwReserved1 = 0;
      work[k].dwReserved1 = 1;
      ++next;
      // One entry is placed per card; a second one for the same card goes to the end with the
      // unmatched ones.
      break;
    }
  }
  // Entries whose card the map does not have follow the placed ones in their given order.
  for (uint32_t k = 0; k < run->nEcho && next < run->nEcho; ++k)
    if (!work[k].dwReserved1) run->pEcho[next++] = work[k];
  free(work);
  return 1;
}

}  // extern "C"
