// Handles of exit blocks for services outside the process's C code (Java data services): the
// text "%p" makes of the block's address. The module hands a handle out by writing it as text
// property 330 of the card's adapter object, and keeps a table of the handles it handed out, so
// that a handle coming back is turned into an exit block only while it names a block of a map
// instance the module still serves. Thread-safe; independent of the module lock.
#pragma once

#include <string>

#include "lvx/exit_param.h"
#include "platform/qpi/qpi.h"

namespace cvl {

// Adapter property that carries the handle of the card's exit block.
constexpr uint32_t kExitHandleProperty = 330;

// The handle text of a block ("%p").
std::string FormatExitHandle(const tagExitParamStruct* exit);
// Records the block as handed out for the map instance and, when adapter is not null, writes its
// handle into the adapter's property 330. 0, or the platform's status of the write.
int PublishExitHandle(tagExitParamStruct* exit, const void* instance, QPIOBJECT adapter);
// The exit block a handle text names when the module handed it out and its instance is still
// served; null for a null, malformed or unknown text. Base 16, a leading "0x" accepted, nothing
// after the digits.
tagExitParamStruct* ExitBlockOfHandle(const char* text);
// Forgets the handles of one map instance, or all of them.
void WithdrawExitHandles(const void* instance);
void WithdrawAllExitHandles();

}  // namespace cvl
