/*
 * Works out when a timed watch runs next, in seconds since the epoch but by local clock time. A
 * first slot is counted from now plus a delay, a later one from the previous slot plus the
 * interval. Unless the options are exactly once-only, the slot is then moved forward past left-out
 * hours and days and set to the configured second, minute and hour. No state is kept between
 * calls.
 */
#include "launcher/time_schedule.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/trace_log.h"

namespace {

struct tm LocalOf(uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm out;
  memset(&out, 0, sizeof out);
  localtime_r(&tt, &out);
  return out;
}

// Steps t out of left-out hours: to the next full hour for a first slot, by whole hours later on
// (so later slots keep their minute). false when no free hour turns up.
bool SkipOmittedHours(uint32_t &t, const TIME_TRIGGER *tt, bool first) {
  for (int moves = 0;; ++moves) {
    struct tm lt = LocalOf(t);
    // Bit n stands for hour n. A first slot at 10:20:30 moves to 11:00:00, a later one to
    // 11:20:30. With all 24 hours left out the search gives up after 25 tests.
    if ((tt->dwOmitHours & (1u << lt.tm_hour)) == 0) return true;
    if (moves + 1 >= 25) return false;
    if (first)
      t = t - static_cast<uint32_t>(lt.tm_min * 60 + lt.tm_sec) + 3600u;
    else
      t += 3600u;
  }
}

bool SkipOmittedDays(uint32_t &t, const TIME_TRIGGER *tt, bool first) {
  for (int moves = 0;; ++moves) {
    struct tm lt = LocalOf(t);
    // Bit 0 Monday .. bit 6 Sunday.
    uint32_t bit = lt.tm_wday == 0 ? 0x40u : (1u << (lt.tm_wday - 1));
    if ((tt->wOmitDays & bit) == 0) return true;
    if (moves + 1 >= 8) return false;
    if (first)
      t = t - static_cast<uint32_t>(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) + 86400u;
    else
      t += 86400u;
  }
}

void LogSlot(uint32_t t, const TIME_TRIGGER *tt) {
  char when[64] = "";
  time_t tv = static_cast<time_t>(t);
  if (ctime_r(&tv, when) == nullptr) when[0] = '\0';
  size_t n = strlen(when);
  if (n > 0 && when[n - 1] == '\n') when[n - 1] = '\0';
  char text[128];
  snprintf(text, sizeof text, "time to run is %s", when);
  CVLogMsg(2113, text, -1, __FILE__, __LINE__);
  snprintf(text, sizeof text, "interval is %d at %d:%d:%d", tt->wIntervalUnit, tt->wOnTheHour,
           tt->wOnTheMinute, tt->wOnTheSecond);
  CVLogMsg(2113, text, -1, __FILE__, __LINE__);
}

} // namespace

// Only moves forward, from the smallest field up, and reads the local time again after each step
// because a move may carry over. For an hourly slot at minute 15, second 0, 10:20:30 first becomes
// 10:21:00 and then 11:15:00.
extern "C" void GetOnThe(uint32_t *t, const TIME_TRIGGER *tt) {
  if (t == nullptr || tt == nullptr) return;
  const int unit = tt->wIntervalUnit;
  if (unit != TIME_UNIT_MINUTES && unit != TIME_UNIT_HOURS && unit != TIME_UNIT_DAYS) return;
  struct tm lt = LocalOf(*t);
  if (lt.tm_sec != tt->wOnTheSecond) {
    int d = static_cast<int>(tt->wOnTheSecond) - lt.tm_sec;
    if (d < 0) d += 60;
    *t += static_cast<uint32_t>(d);
  }
  if (unit == TIME_UNIT_MINUTES) return;
  lt = LocalOf(*t);
  if (lt.tm_min != tt->wOnTheMinute) {
    int d = (static_cast<int>(tt->wOnTheMinute) - lt.tm_min) * 60;
    if (d < 0) d += 3600;
    *t += static_cast<uint32_t>(d);
  }
  if (unit == TIME_UNIT_HOURS) return;
  lt = LocalOf(*t);
  if (lt.tm_hour != tt->wOnTheHour) {
    int d = (static_cast<int>(tt->wOnTheHour) - lt.tm_hour) * 3600;
    if (d < 0) d += 86400;
    *t += static_cast<uint32_t>(d);
  }
}

extern "C" uint32_t FindNextRunTimeAt(const TIME_TRIGGER *tt, uint32_t last, int first, uint32_t now) {
  if (tt == nullptr) return 0;
  if (tt->wInterval == 0 && (tt->dwTimeOptions & 0x1u) == 0) return 0;
  const bool onceOnly = tt->dwTimeOptions == 1u; // exactly once-only, no other option
  uint32_t t;
  if (first) {
    t = now + tt->wAfterHours * 3600u + tt->wAfterMinutes * 60u + tt->wAfterSeconds;
    if (!onceOnly) GetOnThe(&t, tt);
  } else {
    uint32_t step;
    switch (tt->wIntervalUnit) {
    case TIME_UNIT_SECONDS: step = 1; break;
    case TIME_UNIT_MINUTES: step = 60; break;
    case TIME_UNIT_HOURS: step = 3600; break;
    case TIME_UNIT_DAYS: step = 86400; break;
    default: return 0;
    }
    t = last + tt->wInterval * step;
  }
  if (!onceOnly) {
    const bool byDays = tt->wIntervalUnit == TIME_UNIT_DAYS;
    const bool isFirst = first != 0;
    // Daily slots skip the hour test, as their hour is set by wOnTheHour.
    if (!byDays && !SkipOmittedHours(t, tt, isFirst)) return GALV_TIME_NEVER;
    if (!SkipOmittedDays(t, tt, isFirst)) return GALV_TIME_NEVER;
    // A move to the next day may land in a left-out hour.
    if (!byDays && !SkipOmittedHours(t, tt, isFirst)) return GALV_TIME_NEVER;
    // Needed again because skipping puts a first slot on a full hour or midnight: 10:15:00 with
    // hour 10 left out became 11:00:00, and an hourly slot at minute 15 now gets 11:15:00.
    GetOnThe(&t, tt);
  }
  LogSlot(t, tt);
  return t;
}

extern "C" uint32_t FindNextRunTime(const TIME_TRIGGER *tt, uint32_t last, int first) {
  return FindNextRunTimeAt(tt, last, first, static_cast<uint32_t>(time(nullptr)));
}
