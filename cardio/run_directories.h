// Run directories and the file names derived from the map: map directory, work-file prefix,
// ".hfn" file, trace, audit and audit shadow, and the map adapter trace file of a launcher run.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MAPSTORUN;

// Sets the map directory and name from the map path and changes into the directory; 1, or 0
// when the path has no directory part (nothing set), the name does not fit or chdir fails.
int GotoMapDirectory(struct MAPSTORUN *run);
// Splits path; any output may be null. Outputs must hold at least strlen(path) + 1 bytes.
void _splitpath(const char *path, char *drive, char *dir, char *name, char *ext);
// Settles the run's work-file prefix, ".hfn", trace, audit and adapter trace paths. 1, or 0 when
// a path does not fit its field (that path is left empty) or a wildcard text is refused. Plain
// work-file names are claimed for the run (ReleaseWorkFilePrefix(run) gives them back at its end);
// held by another run, the run gets unique names instead.
int FixDirectories(struct MAPSTORUN *run);
// Resolves aliases in path (a field of GALV_PATH_FIELD bytes) in place, keeping a masked copy by
// kind (1 audit, 2 trace, 3 work directory), and makes it absolute under base. 1, or 0 when the
// result does not fit (path is then empty).
int ResolvePath(struct MAPSTORUN *run, char *path, const char *base, int kind);
// Names the audit shadow beside the audit file; 1, or 0 when memory is short or it does not fit.
int CreateAuditShadow(struct MAPSTORUN *run);
// True when location is an existing directory, or a missing network share root (//host/share).
int IsDirectoryLocation(const char *location);
// True when a trigger's wildcard text may stand in a file name: no '/', no "..".
int IsSafeWildText(const char *text);

#ifdef __cplusplus
}
#endif
