// The map-run option language: a request text of map names, each followed by its options and card
// overrides, or an @ command file. ParseArgs fills RunArguments with one MAPSTORUN per map.
#pragma once

#include <stdint.h>

#include "core/map_run_record.h"

#ifdef __cplusplus
extern "C" {
#endif

// The request-wide switches of options (-L, -E, -R) are in RunArguments.sw: each request keeps
// its own. Console state of the running map:
extern int bDone;
extern int bUsage;
extern char szExeName[16];

// Parses text into args (inCommandFile 1 for a command file's content). Success: bFailed 0.
void ParseArgs(const char *text, RunArguments *args, int inCommandFile);
// Reads the command file named in szCommandFile and parses it into args; 0, 101, 103 or 104.
int GetArgsFromFile(RunArguments *args);
// Fills a new map record with its compiled defaults; fetchCards 1 reads the cards from the map.
void InitStuff(MAPSTORUN *run, int fetchCards);
// One map name (quoted with ' or up to white space, at most 261 characters) into name (262
// bytes); quote gets "'" or "". Returns the position after the name.
const char *GetParseArgFile(const char *pos, char *name, const char **quote);
// Appends text to the map's echo text; 1, or 0 (wParseError 70) when memory fails.
int AppendArg(MAPSTORUN *run, RunArguments *args, const char *text);
// Changes the process's current directory to path (for hosts; the driver itself never changes it);
// 0 or -1.
int ReturnToHomeDirectory(const char *path);
// Drops one trailing '/' of a text longer than 3 characters.
void FixDirString(char *text);
// Orders the echo entries by card (inputs, then outputs); 1, or 0 when memory fails.
int SortEchoData(MAPSTORUN *run);
// Releases what the parsed map records of args hold (not the array itself).
void FreeParsedMaps(RunArguments *args);

#ifdef __cplusplus
}
#endif
