// Leading items of a map-run command text that a host reads before it hands the rest on: "-N="
// names an INI file, "-prof=" a profile file whose eight key lines fill a profile record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The profile record that GetProfileFlags allocates with malloc; the caller frees it.
typedef struct ProfileInfo {
  uint16_t FON;
  uint16_t TON;
  uint16_t FVAL;
  uint16_t TVAL;
  uint16_t FSON;
  uint16_t TSON;
  int32_t DLM;
  char *pszOutputFile;  // szProfOutputFile
} ProfileInfo;

enum { PROFILE_OUTPUT_FILE_MAX = 261 };
extern char szProfOutputFile[PROFILE_OUTPUT_FILE_MAX + 1];

// When text starts (after white space) with "-N=" or "-n=", copies the name (quoted with ', doubled
// quotes for one, or up to white space) into name, at most size - 1 characters, and returns the
// position after the item; otherwise text unchanged (null for null).
const char *GetINIFile(const char *text, char *name, size_t size);
// When text starts (after white space) with "-prof=", reads the named profile file into a new
// record in *profile (null when the file cannot be opened or lacks a key line; untouched for an
// empty name) and returns the position after the item; otherwise text unchanged.
const char *GetProfileFlags(const char *text, ProfileInfo **profile);

#ifdef __cplusplus
}
#endif
