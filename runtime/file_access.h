// Cross-process file access control: shared read and exclusive write permissions on card files,
// kept per (device, inode, process) in the file table of the shared-memory registry.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Commands and results of galvFAC.
enum {
    FAC_OPEN_READ = 1,  // shared
    FAC_OPEN_WRITE = 2, // exclusive
    FAC_CLOSE = 3,
    FAC_GRANTED = 4,    // for a close: no entry of this process was found
    FAC_RELEASED = 5,
    FAC_BUSY = 6
};

// Applies command to the file open on fd under the registry lock. 0 when carried out (result 4,
// 5 or 6), -1 when file locking is off or the lock, the in-use flag or the table fails.
// path is the caller's name of the file; it is not used.
int galvFAC(int fd, int command, int *result, const char *path);
// The command itself, with the registry lock held; 0 / -1.
int doGalvFAC(int fd, int command, int *result);

#ifdef __cplusplus
}
#endif
