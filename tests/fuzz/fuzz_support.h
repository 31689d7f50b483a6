// Shared set-up of the fuzz targets: one private home directory per process, the message bundle,
// the trace-message log written to a scratch file with every switch on, and a guard that keeps
// hostile paths from removing files outside that home.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace lvxfuzz {

// The process's home (LVX_HOME_DIR, gszGalvHomeDir), created on first use with config/ and systems/.
const std::string &Home();

// Opens the bundle and the catalogue once; aborts when the bundle is missing, since every
// iteration would then test nothing.
void InitOnce();

// Trace log into <home>/trace.log with all switches on (every CVLogMsg formats and writes).
// The file is emptied now and then so a long run does not fill the disk.
void OpenTraceLog();
void RecycleTraceLog();

// Bytes from data[*pos], advanced; zero-filled past the end.
uint32_t TakeU32(const uint8_t *data, size_t size, size_t *pos);
uint16_t TakeU16(const uint8_t *data, size_t size, size_t *pos);
// Up to the next NUL (or the end), as a string without it; *pos moves past the NUL.
std::string TakeText(const uint8_t *data, size_t size, size_t *pos);

// Writes bytes to path (truncated); false on failure.
bool WriteBytes(const std::string &path, const void *data, size_t size);

} // namespace lvxfuzz
