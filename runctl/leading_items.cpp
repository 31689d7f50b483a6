/*
 * Takes an INI-file item or a profile item off the front of a command text and returns where the
 * remaining text begins. GetINIFile and GetProfileFlags both skip white space, test the prefix and
 * let ItemValue read the value; GetProfileFlags then reads the named file through ReadLine. The
 * output file name is kept in one process-wide buffer, so a later profile replaces the name that
 * earlier records point to.
 */
#include "runctl/leading_items.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
char szProfOutputFile[PROFILE_OUTPUT_FILE_MAX + 1] = "";
}

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value after '=': quoted (doubled quotes for one, up to a single quote, which is consumed)
// or up to white space.
const char *ItemValue(const char *p, std::string *value) {
  if (*p == '\'') {
    ++p;
    // 'it''s' yields it's. A missing closing quote is accepted: the value then runs to the end of
    // the text.
    while (*p != '\0') {
      if (*p == '\'') {
        if (p[1] == '\'') {
          value->push_back('\'');
          p += 2;
          continue;
        }
        return p + 1;
      }
      value->push_back(*p++);
    }
    return p;
  }
  while (*p != '\0' && !IsWhite(*p)) value->push_back(*p++);
  return p;
}

// One line of at most max characters into line; false at the end of the file.
bool ReadLine(FILE *f, char *line, size_t max) {
  // fgets counts the terminator, so line needs room for max + 1 characters.
  if (fgets(line, static_cast<int>(max + 1), f) == nullptr) return false;
  // The rest of an over-long line is not part of the next one.
  if (strchr(line, '\n') == nullptr) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

extern "C" {

const char *GetINIFile(const char *text, char *name, size_t size) {
  if (text == nullptr) return nullptr;
  const char *p = text;
  while (IsWhite(*p)) ++p;
  if (!(p[0] == '-' && (p[1] == 'N' || p[1] == 'n') && p[2] == '=')) return text;
  std::string value;
  const char *after = ItemValue(p + 3, &value);
  if (name != nullptr && size != 0) snprintf(name, size, "%s", value.c_str());
  return after;
}

const char *GetProfileFlags(const char *text, ProfileInfo **profile) {
  if (text == nullptr) return nullptr;
  const char *p = text;
  while (IsWhite(*p)) ++p;
  if (strncmp(p, "-prof=", 6) != 0) return text;
  std::string file;
  const char *after = ItemValue(p + 6, &file);
  // The item is still skipped when there is no file name or no place for a record.
  if (file.empty() || profile == nullptr) return after;
  ProfileInfo *info = static_cast<ProfileInfo *>(calloc(1, sizeof(ProfileInfo)));
  if (info == nullptr) return after;
  FILE *f = fopen(file.c_str(), "r");
  if (f == nullptr) {
    free(info);
    *profile = nullptr;
    return after;
  }
  static const char *const keys[8] = {"FON=", "TON=", "FVAL=", "TVAL=", "FSON=", "TSON=", "DLM=", "OUT="};
  uint16_t *words[6] = {&info->FON, &info->TON, &info->FVAL, &info->TVAL, &info->FSON, &info->TSON};
  bool ok = true;
  for (int i = 0; i < 8 && ok; ++i) {
    char line[301];
    // The lines must come in the order of keys, though a key may stand anywhere in its line.
    if (!ReadLine(f, line, i == 7 ? 299 : 49)) {
      ok = false;
      break;
    }
    const char *key = strstr(line, keys[i]);
    if (key == nullptr) {
      ok = false;
      break;
    }
    const char *value = key + strlen(keys[i]);
    if (i < 6) {
      *words[i] = static_cast<uint16_t>(atoi(value));
    } else if (i == 6) {
      info->DLM = atoi(value);
    } else {
      // Strips the line feed and other trailing control characters; trailing blanks stay part of
      // the name.
      size_t n = strlen(value);
      while (n > 0 && static_cast<unsigned char>(value[n - 1]) < 0x20) --n;
      if (n > PROFILE_OUTPUT_FILE_MAX) n = PROFILE_OUTPUT_FILE_MAX;
      memcpy(szProfOutputFile, value, n);
      szProfOutputFile[n] = '\0';
      info->pszOutputFile = szProfOutputFile;
    }
  }
  fclose(f);
  if (!ok) {
    free(info);
    info = nullptr;
  }
  *profile = info;
  return after;
}

}  // extern "C"
