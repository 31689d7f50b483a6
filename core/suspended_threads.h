// Threads park themselves on a list of nodes, each with its own condition variable, and are
// released by thread id. Also the readiness wait of the service threads and the directory-monitor
// client, the thread-priority table and two case conversions.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SUSPENDNODE {
    int resumed;          // 1 = released, may continue
    pthread_t thread;     // suspended thread; 0 while free
    int inUse;            // pthread_t has no portable "none" value
    pthread_cond_t wake;  // waited on with gmtThreadSuspend
    struct SUSPENDNODE *next;
    struct SUSPENDNODE *prev;
} SUSPENDNODE;

extern SUSPENDNODE *gpSTHead;
extern SUSPENDNODE *gpSTTail;
extern SUSPENDNODE *gpSTLastU;

int SuspendThread(pthread_t thread); // 1 after being suspended and released, 0 on error
int ResumeThread(pthread_t thread);  // 1 (also when not suspended), 0 when the lock fails
int initSuspendedList(void);         // 0, or 1 when a node cannot be added
int initSuspendedNode(void);         // 0, 1 no memory, -1 no condition variable
void freeSuspendedList(void);        // at process exit only

// 0 when the descriptor has data; -1 when the launcher stops, when pauseAware and a pause is
// requested, or on failure. Waits in 5-second steps.
int galvReadyToRead(int *descriptor, int pauseAware);

extern int nThreadPriority[6];
int galvSetupThreadPriority(void); // 1, or 0 when the scheduling parameters cannot be read

char *stringToUpper(char *text);
char *stringToLower(char *text);

#ifdef __cplusplus
}
#endif
