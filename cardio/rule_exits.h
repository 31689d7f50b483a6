// GET, PUT, DBQUERY and DBLOOKUP rule exits: a temporary card attached to the running map for the
// adapter to work on, through the resource manager or the adapter's exit library; GET and PUT of
// a name the adapter catalogue does not know read or write a plain file.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IoState;
struct tagExitParamStruct;

// Adapter properties of a temporary card.
enum {
  RULE_PROP_CALL_KIND = 305,    // 17 GET, 18 PUT, 19 DBLOOKUP, 20 DBQUERY
  RULE_PROP_COMMAND = 318,
  RULE_PROP_IN_STREAM = 319,    // data the launcher hands to the adapter
  RULE_PROP_OUT_STREAM = 320,   // data the adapter hands back
  RULE_PROP_DB_DEFINITION = 322,
  RULE_PROP_DB_INPUT = 325,
  RULE_PROP_ALIAS_TABLE = 327,
  RULE_PROP_ALIAS_CONTEXT = 328
};

enum { RULE_CARD_NO = 65535, RULE_EXIT_INDEX_NONE = 65535 };

// Codes 4 (DBQUERY) and 5 (DBLOOKUP); 1 when lRC ends 0 or more, else 0.
int DoDatabaseExit(struct IoState *state, uint16_t code, char *lib, char *arg, struct tagExitParamStruct *block);
// Codes 6 (GET) and 7 (PUT); arg is the adapter command, or the absolute file of a plain-file exit.
int DoGetPutExit(struct IoState *state, uint16_t code, char *lib, char *arg, struct tagExitParamStruct *block);

#ifdef __cplusplus
}
#endif
