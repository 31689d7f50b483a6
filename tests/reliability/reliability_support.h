// Helpers shared by the whole-process reliability tests: plain TCP clients for the service
// ports, a copy-watch home with absolute paths, and counts taken from the engine's log.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "launcher_home.h"

namespace lvxrel {

// Raises the soft open-file limit to the hard limit; returns the new soft limit.
long raiseOpenFileLimit();

// A blocking connection to 127.0.0.1:port with the given receive buffer (0: default); -1 on failure.
int connectTo(int port, int receiveBuffer = 0);
// A non-blocking connect that may still be in progress; -1 on immediate failure.
int startConnect(int port);
bool sendAll(int fd, const void *data, size_t length);
// Receives exactly length bytes, waiting at most seconds in total; false on close, error or time-out.
bool recvExact(int fd, void *data, size_t length, int seconds);
// True when the peer closes the connection (or resets it) within seconds, with no data first.
bool peerCloses(int fd, int seconds);
std::vector<uint8_t> be32(std::initializer_list<uint32_t> words);
uint32_t getBe32(const uint8_t *at);

// Asks the control service for the launcher state (command 4) on a fresh connection.
// Returns false when no 4-byte answer arrives within seconds.
bool controlState(int port, uint32_t *state, int seconds);

// The copy watch: data/in/*.dat -> data/out/*.dat; the input is deleted on success only and kept on
// failure (its rollback flag), the output rolled back on failure.
// All paths absolute under the home.
// mapSteps are further map statements after the copy (e.g. "sleep 25" to widen the run).
void writeCopyHome(lvxtest::LauncherHome &home, const std::string &extraIni = "", const std::string &mapSteps = "");
std::string inDir(const lvxtest::LauncherHome &home);
std::string outDir(const lvxtest::LauncherHome &home);

// Writes content to dir/name through a staging file renamed into place (an atomic arrival).
void dropFile(const lvxtest::LauncherHome &home, const std::string &name, const std::string &content);

// The base names of the regular files in dir.
std::vector<std::string> listDir(const std::string &dir);
// Number of "RunGalvMap start" lines in the engine log, and the input files each run named.
size_t countRunStarts(const std::string &engineLog);
// Number of open descriptors of a process.
size_t openDescriptors(pid_t pid);

// Deterministic content of input i (sizes vary from a few bytes to about 200 KiB).
std::string inputContent(unsigned i, unsigned seed);

// With LVX_RELIABILITY_KEEP=DIR set and the current test failed, copies the whole launcher home
// (and its temporary directory) to DIR/<label>-<pid> for a look afterwards.
void keepOnFailure(const lvxtest::LauncherHome &home, const std::string &label);

// A long form is selected with LVX_RELIABILITY_LONG=1 (or a test's own --long argument).
bool longForm();

} // namespace lvxrel
