// What a run's card layer could not do, in words for the user: the file and the system's reason
// (no space, a name too long, no right), or the exit library and the loader's reason. The first
// note of a run on its thread is kept (later failures follow from it); the launcher's worker
// clears it when a run starts and shows it in the report log's Cause line of a failed run.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void ClearRunFailure(void);
// Keeps text unless this thread's run already has a note.
void NoteRunFailure(const char *text);
// "<path>: <the system's text for err>".
void NoteFileFailure(const char *path, int err);
// The note, "" when there is none.
const char *LastRunFailure(void);

#ifdef __cplusplus
}
#endif
