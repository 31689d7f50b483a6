#include "runtime/parser_binding.h"

#include <pthread.h>
#include <string.h>

#include "lvx/exit_param.h"
#include "platform/qpi/qpi.h"
#include "runtime/message_texts.h"

extern "C" const char *const validators[GALV_PARSER_ROWS][2] = {
    {"quillx", "GalvExternalParser"},
    {"lumoxmlparser", "ValidateXMLInput"},
    {"lumoxmlparser", "HandleItemData"},
    {"lumoxmlparser", "HandleGroupStart"},
    {"lumoxmlparser", "HandleGroupEnd"},
    {"lumoxmlparser", "TerminateMap"},
    {"lumoxmlparser", "GetXmlSyntax"},
    {"lumoxmlparser", "InitiateLibrary"},
    {"lumoxmlparser", "TerminateLibrary"},
    {"rivetc", "ValidateXMLInput"},
    {"rivetc", "HandleItemData"},
    {"rivetc", "HandleGroupStart"},
    {"rivetc", "HandleGroupEnd"},
    {"lumoxmlparser", "HandleXMLFreeInstance"},
    {"lumoxmlparser", "GetXMLCardErrorMsg"},
    {"rivetc", "ValidateXDSInput"},
    {"rivetc", "GetXmlSyntax"},
    {"rivetc", "TerminateMap"},
    {"rivetc", "HandleXMLFreeInstance"},
};

namespace {

typedef void (*ParserProc)(tagExitParamStruct *block);

// First-use work (loading, resolving, the automatic InitiateLibrary) happens under bindLock;
// procedures are called after it is released so that parser calls of different runs overlap.
pthread_mutex_t bindLock = PTHREAD_MUTEX_INITIALIZER;
bool initialized = false;
void *externalModules[GALV_PARSER_ROWS];
ParserProc externalProcs[GALV_PARSER_ROWS];

// The launcher's own failure of the call: lRC -99999 with the text of "AdptAdaptNotFound".
void failCall(tagExitParamStruct *block)
{
    char text[LVX_EXIT_MESSAGE_LEN + 3];
    GetStringFromResource(0, "AdptAdaptNotFound", text, sizeof text);
    block->lRC = LVX_EXIT_RC_NOT_AVAILABLE;
    size_t len = strnlen(text, LVX_EXIT_MESSAGE_LEN);
    memcpy(block->szMessage, text, len);
    if (len < LVX_EXIT_MESSAGE_LEN)
        block->szMessage[len] = '\0';
    else
        block->bRunFlags = 0; // terminator of a 99-character message
}

// Resolves the row's procedure, loading its module first; null when it cannot be had.
ParserProc bindRow(unsigned row)
{
    if (!initialized) {
        memset(externalModules, 0, sizeof externalModules);
        memset(externalProcs, 0, sizeof externalProcs);
        initialized = true;
    }
    if (externalProcs[row] != nullptr)
        return externalProcs[row];

    if (externalModules[row] == nullptr) {
        void *module = qpiLoadLibrary(validators[row][0], 0, nullptr, nullptr, nullptr);
        if (module == nullptr)
            return nullptr;
        externalModules[row] = module;
        if (row >= 1 && row <= 6 && externalProcs[GALV_PARSER_ROW_INITIATE] == nullptr) {
            // The library initialisation of the XML parser module runs once per process.
            externalModules[GALV_PARSER_ROW_INITIATE] = module;
            ParserProc init = reinterpret_cast<ParserProc>(
                qpiGetProcAddress(module, validators[GALV_PARSER_ROW_INITIATE][1]));
            if (init == nullptr)
                return nullptr; // this call is lost; the next call of the row goes on without it
            externalProcs[GALV_PARSER_ROW_INITIATE] = init;
            init(nullptr);
        }
    }
    ParserProc proc = reinterpret_cast<ParserProc>(qpiGetProcAddress(externalModules[row], validators[row][1]));
    externalProcs[row] = proc;
    return proc;
}

} // namespace

extern "C" void InvokeExternalParser(tagExitParamStruct *block)
{
    if (block == nullptr)
        return;
    unsigned row = block->pContext != nullptr ? *static_cast<const uint16_t *>(block->pContext) : 0xFFFFu;
    if (row >= GALV_PARSER_ROWS) {
        failCall(block);
        return;
    }
    pthread_mutex_lock(&bindLock);
    ParserProc proc = bindRow(row);
    pthread_mutex_unlock(&bindLock);
    if (proc == nullptr) {
        failCall(block);
        return;
    }
    proc(block);
}
