// Binding of the external parser procedures (XML parser module and its siblings) by module and
// procedure name, loaded through the platform layer on first use.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct tagExitParamStruct;

enum { GALV_PARSER_ROWS = 19, GALV_PARSER_ROW_INITIATE = 7 };

// Row n: { module, procedure }.
extern const char *const validators[GALV_PARSER_ROWS][2];

// Calls the procedure of the row whose u16 index block->pContext points to, with the block.
// A missing module or procedure, or an index of 19 or more, fails the exit call: lRC -99999 and
// the text of "AdptAdaptNotFound" in szMessage.
void InvokeExternalParser(struct tagExitParamStruct *block);

#ifdef __cplusplus
}
#endif
