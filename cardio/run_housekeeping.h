// Housekeeping around a map run: the millisecond clock and elapsed-time text, the audit execution
// summary and console completion line, the delete flags for the resource manager, the removal of
// the cards' files by their on-success actions and the removal of the run's work files.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;
struct IoCallbackTable;

// Wall clock in milliseconds (32 bits, wrapping) into *ms and as the result; -1 (ms unchanged)
// when the clock cannot be read.
int64_t GetMSTick(uint32_t *ms);
// "s.mmm" of milliseconds into text (at least 32 bytes); run and seconds are not used; 1.
int GetTimeBuf(struct MAPSTORUN *run, char *text, uint32_t seconds, int32_t milliseconds);
// Audit execution summary and, in console runs, the completion line of the map's return code.
void DoReturnCode(struct MAPSTORUN *run, struct IoCallbackTable *io, uint16_t rc, uint32_t seconds,
                  int32_t milliseconds);
// One byte per card (1: the card's file goes when the run ends) for the resource manager; 1.
int DoDelFlagsForRM(struct IoCallbackTable *io, uint8_t *flags);
// Removes the cards' files that their on-success actions ask for; succeeded is the IsSuccess
// verdict on the map's return code. 1.
int DeleteIOfiles(struct IoCallbackTable *io, int succeeded);
// Two-character code of a card's work file by its index k within its direction ("01".."99",
// "00", "0A".."0Z", "1A"...); out holds 3 bytes.
void WorkFileCode(uint32_t k, char out[3]);
// Removes the run's work files (inputs whose work area is reused keep theirs); 1.
int DeleteWorkFiles(struct MAPSTORUN *run);
// Marks the run's cards whose work areas nothing keeps or reports (LVX_CARD_WORK_UNSEEN), so the
// engine may go without their work files, and clears the mark on every other card: the run's
// work files are removed at its end (or kept in memory), no audit summary lists the work areas,
// the work directory can take files (a run that would fail on it still does), and an input is a
// file read whole (not in bursts) that does not reuse its work area. Called when the run's
// settings and cards are final.
void MarkUnseenWorkAreas(struct MAPSTORUN *run);

#ifdef __cplusplus
}
#endif
