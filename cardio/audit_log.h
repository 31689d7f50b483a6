// Audit log of a run: opening, header, execution summary and trailer, and the small helpers the
// settings and burst writers share. Every write goes through the run's I/O callback table so an
// audit kept in memory works the same way as one in a file.
#pragma once

#include <stdint.h>
#include <time.h>

#include <lvx/io_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;

// Product version shown in the audit's Platform line, and the process title of in-process runs
// (RUN children).
extern char szVersion[64];
extern char szTitleNameRun[64];
// Object counts kept by the run driver's status procedure; launcher runs leave them 0.
extern uint32_t dwObjectsFound;
extern uint32_t dwObjectsBuilt;

// Index of the CardIoRecord of card (0-based over all cards), found through the run slots; 0 none.
int FindIOindex(IoCallbackTable *io, int card);

// Opens the run's audit log when its audit switch is on (kind 20: through the audit shadow when
// there is one; an appending audit without shadow goes to the end of an existing file), hands the
// handle to the engine when the data-burst word is set, and writes the header. 1 done (or no
// audit), 0 when the open failed (the caller ends the run with 53).
int OpenAuditLog(IoCallbackTable *io);
// Header element; opens the first burst element when burst elements are asked for. Returns 1.
int DoAuditLogHeader(IoCallbackTable *io);
// After the map: closes an open burst element, stores rc as the map's return code and writes the
// execution summary when its mode asks for it (else the per-card pass without output). Returns 1.
int WriteAuditMsg(IoCallbackTable *io, const char *elapsed, uint16_t rc, uint32_t mask);
// Ends the audit and puts it in place (shadow moved, appended or discarded). Returns 1.
int DoAuditLogTrailer(IoCallbackTable *io);
// "%s %d, %d" of the local time: month name, day of month, year. Returns 1.
int GetDate(char *text, time_t when);
// Splits path at its last '/' into dir (may be empty) and file; each output holds strlen(path)+1.
int SplitDirectoryAndFile(const char *path, char *dir, char *file);

// Shared helpers of the audit writers.
struct MAPSTORUN *AuditRunOf(IoCallbackTable *io);
// True when the run has an open audit handle.
int AuditIsOpen(const struct MAPSTORUN *run);
// Writes text (NUL-terminated) or n bytes on the audit handle; results are not used by callers.
void AuditWriteText(IoCallbackTable *io, const char *text);
void AuditWriteBytes(IoCallbackTable *io, const char *data, uint32_t n);
// printf-style write, formatted into the run's path scratch buffer.
void AuditWritef(IoCallbackTable *io, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Current position of the audit handle (whence 1 = current, 2 = end); -1 failure.
int32_t AuditTell(IoCallbackTable *io, uint16_t whence);
// Run-level write rule of a section with mode m under the map's return code and warning mask.
int AuditSectionWanted(uint32_t mode, uint16_t rc, uint32_t mask);
// hh:mm:ss of when (ctime characters 11 to 18) into text (at least 9 bytes).
void AuditClockText(char *text, time_t when);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
// A value (path, message, command line, data) as it may stand in the audit's text: & < > as their
// entities (and " too inside an attribute), so that any name keeps the audit well-formed.
std::string AuditValue(const char *text, size_t n, bool attribute);
inline std::string AuditValue(const char *text) {
  return text != nullptr ? AuditValue(text, __builtin_strlen(text), false) : std::string();
}
inline std::string AuditAttribute(const char *text) {
  return text != nullptr ? AuditValue(text, __builtin_strlen(text), true) : std::string();
}
#endif

