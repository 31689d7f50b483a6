// Time-event schedule of a watch: first slot after start-up, later slots by interval, with hours of
// the day and days of the week left out and slots aligned to an "on the" second/minute/hour.
#pragma once

#include <stdint.h>

#include "core/system_file.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TIME_UNIT_MINUTES = 1,
  TIME_UNIT_HOURS = 2,
  TIME_UNIT_DAYS = 3,
  TIME_UNIT_SECONDS = 4
};
// A slot that never comes: every hour or every day is left out.
#define GALV_TIME_NEVER 0x7ffffffeu

// The next slot of tt (seconds since the epoch): first non-zero gives the first slot after start-up
// (last is ignored), else the slot after last. 0 = no time event, GALV_TIME_NEVER = never.
uint32_t FindNextRunTime(const TIME_TRIGGER *tt, uint32_t last, int first);
// Same with the clock given, so that schedules can be worked out for any moment.
uint32_t FindNextRunTimeAt(const TIME_TRIGGER *tt, uint32_t last, int first, uint32_t now);
// Moves *t forward to the next alignment of tt's interval unit (local time).
void GetOnThe(uint32_t *t, const TIME_TRIGGER *tt);

#ifdef __cplusplus
}
#endif
