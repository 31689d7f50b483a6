// Files that a launcher of this home left behind when it died (killed, crashed): the shadows and
// other temporary files of its runs and their unique work files, recognised by its run tag.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// True when name is a run file of the launcher with process id pid whose run tag was made between
// the seconds from and to (since the epoch): "Gal_" or "Run_", the map name, "_<pid><10 digits>_",
// the run's number and an ending of ".tmp" or ".hfn", or a unique work file: the run's number
// followed by ".I" or ".O" and a card code (".I01", ".O0A").
int IsDeadLauncherRunFile(const char *name, long pid, long from, long to);
// Removes, from the directories of every loaded watch (its map's, its work directory and its file
// cards'), the run
// files of the launcher whose pid file this one took over. Returns the number removed.
int RemoveDeadLauncherFiles(void);

#ifdef __cplusplus
}
#endif
