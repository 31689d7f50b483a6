/* qpi: the platform layer (liblumopi.so).
 *
 * Libraries, critical sections, events, threads, map/card/adapter objects with numbered
 * properties, and in-memory streams.  Unless a function says otherwise it returns 0 on
 * success and a non-zero QPI_E_* code on failure.
 *
 * Card records are the 8072-byte CARDINFO of <lvx/cardinfo.h>; they are passed as
 * `const void*` here so that this header does not depend on that one.  Only wCardNo (u16
 * at 0), wCardType (u16 at 2) and bit 0 of bCardFlags (u8 at 4, input card) are read.
 *
 * Test hook: when the environment variable LVX_QPI_LOG names a file (read at the first
 * logged call), or after qpiTestSetLogFile(path), every property write and every map event
 * is appended to that file as one line:
 *   event <obj> <event> <a> <b>
 *   prop <obj> <id> <index> int <value>
 *   prop <obj> <id> <index> text <text>
 *   prop <obj> <id> <index> ptr <0x...>
 *   prop <obj> <id> <index> obj <obj>
 * where <obj> is the object's serial number (qpiObjectSerial).
 */
#ifndef LVX_PLATFORM_QPI_QPI_H
#define LVX_PLATFORM_QPI_QPI_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/qpi/allocator.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---- */
#define QPI_OK            0
#define QPI_E_ARG         1   /* null or invalid argument / handle */
#define QPI_E_NOTFOUND    2   /* no such card, property or symbol */
#define QPI_E_NOMEM       3
#define QPI_E_IO          4   /* file error (qpiStreamToFile) */
#define QPI_E_STATE       5   /* wrong object kind or state */
#define QPI_WAIT_TIMEOUT  258 /* qpiEventWait: the time ran out */

/* Every object (map, card, adapter, stream, page, event) is one of these handles. */
typedef void* QPIOBJECT;

/* ---- libraries ---- */

/* Load a shared library.  A bare name (no '/') that does not end in ".so" becomes
 * lib<name>.so.  A name without '/' is looked for first in the launcher's library
 * directory ($LVX_LIB_DIR when set, else the directory holding liblumopi.so) and then
 * through the loader's own search path.  flags and the reserved words are ignored
 * (callers pass 0).  Returns the module handle, or NULL. */
void* qpiLoadLibrary(const char* name, unsigned int flags, void* reserved1, void* reserved2,
                     void* reserved3);
/* The address of symbol `name` in module h, or NULL. */
void* qpiGetProcAddress(void* h, const char* name);
/* Unloads a module from qpiLoadLibrary. */
int qpiFreeLibrary(void* h);

/* ---- critical sections (recursive mutexes owned by the caller) ---- */
typedef struct QPI_CRITICAL_SECTION {
    pthread_mutex_t mutex;
    int initialized;
} QPI_CRITICAL_SECTION;

int qpiCriticalSectionInitialize(QPI_CRITICAL_SECTION* cs);
int qpiCriticalSectionEnter(QPI_CRITICAL_SECTION* cs);
int qpiCriticalSectionLeave(QPI_CRITICAL_SECTION* cs);
int qpiCriticalSectionDestroy(QPI_CRITICAL_SECTION* cs);

/* ---- events ---- */

/* A new event object, NULL on failure.  manualReset 0 (what callers use): auto-reset, a
 * set wakes exactly one wait and a set with nobody waiting is kept until the next wait.
 * manualReset != 0: stays set until qpiEventReset.  initialState != 0 starts it set.
 * attributes and name are ignored. */
QPIOBJECT qpiEventCreate(void* attributes, int manualReset, int initialState, const char* name);
int qpiEventSet(QPIOBJECT event);
int qpiEventReset(QPIOBJECT event);
/* Waits until the event is set: 0 when it was, QPI_WAIT_TIMEOUT when timeoutMs ran out
 * (a negative timeout waits forever), QPI_E_ARG for a bad handle. */
int qpiEventWait(QPIOBJECT event, int32_t timeoutMs);
/* Same as qpiEventWait. */
int qpiWaitForSingleObject(QPIOBJECT event, int32_t timeoutMs);
/* Same as qpiObjectDestroy on an event. */
int qpiEventDestroy(QPIOBJECT event);

/* ---- threads ---- */
typedef uint32_t (*QPITHREADPROC)(void* arg);

#define QPI_THREAD_DETACHED  0x2u  /* accepted; every qpi thread is detached */
#define QPI_THREAD_STACKSIZE 0x4u  /* accepted; a non-zero stackSize is always used */

/* Starts proc(arg) on a new detached thread with stackSize bytes of stack (0: the
 * default).  *threadId (may be NULL) receives the new thread's qpiThreadId before this
 * returns. */
int qpiThreadCreate(QPITHREADPROC proc, void* arg, size_t stackSize, unsigned int options,
                    uint32_t* threadId);
/* The calling thread's id: the kernel thread id, a printable 32-bit number. */
uint32_t qpiThreadId(void);
/* Called by a map worker when it ends; qpi keeps no per-thread state, so it only
 * answers 0. */
int qpiMapThreadDone(void);
/* Atomically adds 1 and returns the new value. */
int32_t qpiInterlockedIncrement(volatile int32_t* value);

/* ---- map, card and adapter objects ---- */

/* Status procedure of a map object (SetMapStatus): 1 to go on, 0 to stop. */
typedef int (*QPISTATUSPROC)(void);

/* Event numbers callers report with qpiMapReportEvent. */
#define QPI_EVENT_INPUT_PROGRESS  1
#define QPI_EVENT_INPUT_CARD      2
#define QPI_EVENT_OUTPUT_PROGRESS 4
#define QPI_EVENT_OUTPUT_CARD     8
#define QPI_EVENT_BURST_START     16
#define QPI_EVENT_BURST_END       32
#define QPI_EVENT_MAP_START       64
#define QPI_EVENT_MAP_END         128

/* Adapter object properties that qpi itself fills. */
#define QPI_PROP_ADAPTER_TYPE     300 /* int: the card's kind (wCardType) at creation */
#define QPI_PROP_OUTPUT_STREAM    319 /* object: the adapter's output stream */
#define QPI_PROP_INPUT_STREAM     320 /* object: the adapter's input stream */

/* Creates a map object with one card object per card record (inputs first, input =
 * bit 0 of bCardFlags), each with its adapter object, each adapter with an input and an
 * output stream.  The card records are copied (cardCount * 8072 bytes; cards may be NULL
 * when cardCount is 0), as are the 1224 bytes of exeOpts when it is not NULL.  statusProc
 * may be NULL; statusArg is kept as given (the 44-byte map status record). */
int qpiMapCreateAllObjects(QPIOBJECT* map, const char* mapPath, const void* exeOpts,
                           const void* cards, uint32_t cardCount, QPISTATUSPROC statusProc,
                           void* statusArg);
/* Same as qpiMapCreateAllObjects, but the card records and exeOpts are referenced, not
 * copied: the caller keeps both arrays alive until the map is destroyed, and what
 * qpiMapGetCardInfos, qpiCardGetCardInfo and qpiMapGetExeOpts give are the caller's own
 * (later changes by the caller show through).  qpi never writes them: the first
 * qpiMapUpdateCardInfos gives the map its own copy. */
int qpiMapCreateAllObjectsBorrowed(QPIOBJECT* map, const char* mapPath, const void* exeOpts,
                                   const void* cards, uint32_t cardCount,
                                   QPISTATUSPROC statusProc, void* statusArg);
/* Replaces the map's card records by the same number of records from cards (which may be
 * the map's own, from qpiMapGetCardInfos).  Card and adapter objects stay; the
 * adapter-type property follows the new kinds. */
int qpiMapUpdateCardInfos(QPIOBJECT map, const void* cards);
/* Card objects by 1-based number within their direction. */
int qpiMapGetInputCardObject(QPIOBJECT map, uint32_t number, QPIOBJECT* card);
int qpiMapGetOutputCardObject(QPIOBJECT map, uint32_t number, QPIOBJECT* card);
/* A further card object (with adapter and streams) for a temporary card record, which is
 * copied.  Detach it with qpiMapDetachCard (or it goes with the map). */
int qpiMapAttachCard(QPIOBJECT map, QPIOBJECT* card, const void* cardInfo);
int qpiMapDetachCard(QPIOBJECT map, QPIOBJECT card);
/* Records a progress event of the map (QPI_EVENT_*; the test hook logs it). */
int qpiMapReportEvent(QPIOBJECT map, uint32_t event, uint32_t a, uint32_t b);
/* The host's verdict: the map's status procedure's answer (1 go on, 0 stop); 1 when the
 * map has none, 0 for a bad handle. */
int qpiMapStatusProcedure(QPIOBJECT map);
/* Read access for the other platform components (resource manager, trigger table):
 * the map's card records (valid until the next update or the map's destruction), its
 * path, its options (NULL when none were given) and its status argument. */
int qpiMapGetCardInfos(QPIOBJECT map, const void** cards, uint32_t* cardCount);
int qpiMapGetPath(QPIOBJECT map, const char** path);
int qpiMapGetExeOpts(QPIOBJECT map, const void** exeOpts);
int qpiMapGetStatusArg(QPIOBJECT map, void** statusArg);

int qpiCardGetAdapterObject(QPIOBJECT card, QPIOBJECT* adapter);
/* The card's record (8072 bytes, in the map's array) and its 0-based index in the map's
 * array (attached cards: their own copy and index 0xFFFFFFFF). */
int qpiCardGetCardInfo(QPIOBJECT card, const void** cardInfo, uint32_t* index);
int qpiCardGetMapObject(QPIOBJECT card, QPIOBJECT* map);
int qpiAdapterGetCardObject(QPIOBJECT adapter, QPIOBJECT* card);

/* Destroys a map (with its cards, adapters and streams), a stream, a page or an event.
 * Card and adapter objects belong to their map and are refused (QPI_E_STATE). */
int qpiObjectDestroy(QPIOBJECT object);
/* The object's serial number (as in the test log); 0 for a bad handle. */
uint32_t qpiObjectSerial(QPIOBJECT object);

/* ---- properties: by (id, index) on every object ----
 * A property never set reads as its zero value: integer 0, text "" (length 0), pointer
 * NULL.  An object property never set is QPI_E_NOTFOUND.  A value of one kind is not
 * read as another (QPI_E_STATE).  Objects stored as properties are not owned. */
int qpiPropertySetInteger(QPIOBJECT object, uint32_t id, uint32_t index, int32_t value);
int qpiPropertyGetInteger(QPIOBJECT object, uint32_t id, uint32_t index, int32_t* value);
/* length 0: strlen(text).  The text is copied. */
int qpiPropertySetText(QPIOBJECT object, uint32_t id, uint32_t index, const char* text,
                       size_t length);
/* *text points to the object's NUL-terminated copy, valid until that property is set
 * again or the object is destroyed; length may be NULL. */
int qpiPropertyGetText(QPIOBJECT object, uint32_t id, uint32_t index, const char** text,
                       size_t* length);
int qpiPropertySetPtr(QPIOBJECT object, uint32_t id, uint32_t index, void* value);
int qpiPropertyGetPtr(QPIOBJECT object, uint32_t id, uint32_t index, void** value);
int qpiPropertySetObject(QPIOBJECT object, uint32_t id, uint32_t index, QPIOBJECT value);
int qpiPropertyGetObject(QPIOBJECT object, uint32_t id, uint32_t index, QPIOBJECT* value);

/* ---- streams: growable in-memory byte buffers with a position ---- */

/* A new empty stream owned by the caller (adapter objects make their own). */
int qpiStreamCreate(QPIOBJECT* stream);
/* Reads up to count bytes at the position; *got (may be NULL) = bytes read, 0 at end. */
int qpiStreamRead(QPIOBJECT stream, void* buffer, uint32_t count, uint32_t* got);
/* Writes count bytes at the position (overwriting, growing; a gap is zero-filled). */
int qpiStreamWrite(QPIOBJECT stream, const void* data, uint32_t count);
/* whence 0 start, 1 current, 2 end (SEEK_SET/CUR/END); a negative result is refused. */
int qpiStreamSeek(QPIOBJECT stream, int64_t offset, int whence);
int qpiStreamTell(QPIOBJECT stream, uint32_t* position);
int qpiStreamGetSize(QPIOBJECT stream, uint32_t* size);
/* Truncates or zero-extends; the position is kept but not beyond the new size. */
int qpiStreamSetSize(QPIOBJECT stream, uint32_t size);
/* A page object that refers to (does not copy) length bytes at data. */
int qpiStreamNewPageRef(QPIOBJECT stream, QPIOBJECT* page, const void* data, uint32_t length);
/* Writes the page's bytes at the stream's position and releases the page. */
int qpiStreamWritePage(QPIOBJECT stream, QPIOBJECT page);
/* Writes the whole stream to path: creates/truncates it, or appends when append != 0. */
int qpiStreamToFile(QPIOBJECT stream, const char* path, int append);

/* ---- test hook ---- */
/* Log property writes and events to path (appending); NULL stops logging. */
int qpiTestSetLogFile(const char* path);

#ifdef __cplusplus
}

/* Every qpi object is a CQpiBase; an adapter object also carries the Java object of its
 * adapter (NULL when there is none; no JVM is started here). */
class CQpiBase {
public:
    /* The adapter's Java object (a jobject), or NULL. */
    void* GetJavaInstance() const;
    void SetJavaInstance(void* instance);

    CQpiBase(const CQpiBase&) = delete;
    CQpiBase& operator=(const CQpiBase&) = delete;

protected:
    CQpiBase();
    virtual ~CQpiBase();

private:
    void* m_javaInstance;
};

/* A qpi handle as its C++ object (NULL stays NULL). */
inline CQpiBase* qpiAsBase(QPIOBJECT object) { return static_cast<CQpiBase*>(object); }
#endif

#endif
