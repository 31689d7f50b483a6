// Stand-in parser module for the binding tests: every exported procedure appends one line
// "<procedure> <arg>" to the file named by LVX_RT_PARSER_LOG (arg "null" or "block") and
// marks the block it is given with lRC = 7. Built without InitiateLibrary when
// RT_PARSER_NO_INIT is defined.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lvx/exit_param.h"

namespace {

void logCall(const char *procedure, tagExitParamStruct *block)
{
    const char *path = getenv("LVX_RT_PARSER_LOG");
    if (path != nullptr) {
        char line[128];
        int n = snprintf(line, sizeof line, "%s %s\n", procedure, block ? "block" : "null");
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            if (write(fd, line, (size_t)n) != n) {
            }
            close(fd);
        }
    }
    if (block != nullptr)
        block->lRC = 7;
}

} // namespace

#define RT_PARSER_PROC(name)                                                                       \
    extern "C" __attribute__((visibility("default"))) void name(tagExitParamStruct *block)         \
    {                                                                                              \
        logCall(#name, block);                                                                     \
    }

#ifndef RT_PARSER_NO_INIT
RT_PARSER_PROC(InitiateLibrary)
#endif
RT_PARSER_PROC(ValidateXMLInput)
RT_PARSER_PROC(HandleItemData)
RT_PARSER_PROC(HandleGroupStart)
RT_PARSER_PROC(HandleGroupEnd)
RT_PARSER_PROC(TerminateMap)
RT_PARSER_PROC(GetXmlSyntax)
RT_PARSER_PROC(TerminateLibrary)
RT_PARSER_PROC(HandleXMLFreeInstance)
