// Files that runs of this process could share: a map's work files under their plain names, and an
// audit log that several runs append to. Runs overlap (several watches naming one map, RUN children
// of one map from runs of different watches, host threads), so each such file has one user at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Claims the work-file prefix (the text the card codes follow, ".../map.") for owner. 1 when owner
// now holds it (or already did), 0 when another run of this process holds it: the caller then names
// the run's work files after the run, so it never waits on a run that may be its own RUN parent.
int ClaimWorkFilePrefix(const void *owner, const char *prefix);
// Gives back the prefix owner holds, if any.
void ReleaseWorkFilePrefix(const void *owner);

// Waits until no other run of this process is putting an audit into path, then holds it; the
// answer is the hold to give back (its key is kept, so a change on disk cannot lose it).
unsigned long LockAuditPath(const char *path);
void UnlockAuditPath(unsigned long hold);

#ifdef __cplusplus
}
#endif
