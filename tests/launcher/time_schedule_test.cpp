// Schedule of time events, worked out for fixed moments in fixed zones.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "launcher/time_schedule.h"

namespace {

// Checks the next run times of time events against moments written as local dates. At and the
// schedule code both work in the zone set through TZ, so a test must choose its zone before it
// calls At. The first slot is asked for with a last argument of "now", and later slots with the
// previous run time instead. TZ belongs to the whole process, so SetUp puts UTC back before each
// test.
class ScheduleTest : public ::testing::Test {
protected:
  void SetUp() override { UseZone("UTC0"); }
  static void UseZone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Local time to epoch seconds in the zone in force.
  static uint32_t At(int y, int mo, int d, int h, int mi, int s) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900; t.tm_mon = mo - 1; t.tm_mday = d;
    // A negative tm_isdst lets mktime decide whether daylight saving time is in force.
    t.tm_hour = h; t.tm_min = mi; t.tm_sec = s; t.tm_isdst = -1;
    return static_cast<uint32_t>(mktime(&t));
  }
  static TIME_TRIGGER Every(uint16_t interval, uint16_t unit) {
    TIME_TRIGGER tt;
    // With all else zero the trigger leaves out no day or hour, has no once-only option and aligns
    // to zero.
    memset(&tt, 0, sizeof tt);
    tt.wInterval = interval;
    tt.wIntervalUnit = unit;
    return tt;
  }
};

// 2027-01-01 is a Friday.
TEST_F(ScheduleTest, MinutesAlignToTheSecondAndKeepIt) {
  TIME_TRIGGER tt = Every(10, TIME_UNIT_MINUTES);
  tt.wOnTheSecond = 30;
  // Second 30 of 12:00 has already passed at 12:00:45, so the first slot is 12:01:30. The interval
  // of ten minutes counts only from there.
  uint32_t t = FindNextRunTimeAt(&tt, 0, 1, At(2027, 1, 1, 12, 0, 45));
  EXPECT_EQ(t, At(2027, 1, 1, 12, 1, 30));
  t = FindNextRunTimeAt(&tt, t, 0, 0);
  EXPECT_EQ(t, At(2027, 1, 1, 12, 11, 30));
  EXPECT_EQ(FindNextRunTimeAt(&tt, t, 0, 0), At(2027, 1, 1, 12, 21, 30));
}

TEST_F(ScheduleTest, DailyWithWeekendLeftOutLandsOnMonday) {
  TIME_TRIGGER tt = Every(1, TIME_UNIT_DAYS);
  tt.wOnTheHour = 2;
  tt.wOmitDays = 0x20 | 0x40; // Saturday, Sunday
  // From Friday 23:00 the next 02:00 falls on Saturday, which is left out, as is Sunday. That
  // leaves Monday the 4th.
  EXPECT_EQ(FindNextRunTimeAt(&tt, 0, 1, At(2027, 1, 1, 23, 0, 0)), At(2027, 1, 4, 2, 0, 0));
}

TEST_F(ScheduleTest, HourlyLaterSlotsSkipLeftOutHoursByWholeHours) {
  TIME_TRIGGER tt = Every(1, TIME_UNIT_HOURS);
  tt.wOnTheMinute = 15;
  tt.dwOmitHours = 0x3f; // 0..5
  // 23:15 plus one hour is 00:15, inside the hours left out. Whole hours are added until 06:15, so
  // the minute survives.
  EXPECT_EQ(FindNextRunTimeAt(&tt, At(2027, 1, 1, 23, 15, 0), 0, 0), At(2027, 1, 2, 6, 15, 0));
}

// When no moment can qualify, the search must end with GALV_TIME_NEVER, for first and later slots
// alike.
TEST_F(ScheduleTest, EverythingLeftOutNeverComes) {
  const uint32_t now = At(2027, 1, 1, 10, 0, 0);
  TIME_TRIGGER tt = Every(5, TIME_UNIT_MINUTES);
  tt.dwOmitHours = 0xffffff;
  EXPECT_EQ(FindNextRunTimeAt(&tt, 0, 1, now), GALV_TIME_NEVER);
  EXPECT_EQ(FindNextRunTimeAt(&tt, now, 0, 0), GALV_TIME_NEVER);
  for (uint16_t unit : {1, 2, 3, 4}) {
    TIME_TRIGGER d = Every(1, unit);
    d.wOmitDays = 0x7f;
    EXPECT_EQ(FindNextRunTimeAt(&d, 0, 1, now), GALV_TIME_NEVER) << unit;
  }
  // Days do not look at the hours.
  TIME_TRIGGER days = Every(1, TIME_UNIT_DAYS);
  days.dwOmitHours = 0xffffff;
  EXPECT_EQ(FindNextRunTimeAt(&days, 0, 1, now), At(2027, 1, 2, 0, 0, 0));
}

// An interval of 0 without the once-only option gives 0, meaning no run at all. Options of exactly
// 1 give now plus the delay, 2 * 60 + 1 = 121 seconds, without alignment to second 50.
TEST_F(ScheduleTest, OnceOnlyAndUnitEdgeCases) {
  const uint32_t now = At(2027, 1, 1, 10, 20, 33);
  TIME_TRIGGER none = Every(0, TIME_UNIT_MINUTES);
  EXPECT_EQ(FindNextRunTimeAt(&none, 0, 1, now), 0u);

  TIME_TRIGGER once = Every(0, TIME_UNIT_MINUTES);
  once.dwTimeOptions = 1;
  once.wAfterMinutes = 2;
  once.wAfterSeconds = 1;
  once.wOnTheSecond = 50;
  once.dwOmitHours = 0xffffff; // not looked at when the options are exactly once-only
  EXPECT_EQ(FindNextRunTimeAt(&once, 0, 1, now), now + 121);

  // 0x11 is not "exactly once only": exclusions and alignment apply.
  once.dwTimeOptions = 0x11;
  once.dwOmitHours = 0;
  // 10:20:33 plus 121 seconds is 10:22:34, which is then moved on to second 50.
  EXPECT_EQ(FindNextRunTimeAt(&once, 0, 1, now), At(2027, 1, 1, 10, 22, 50));

  // Units outside 1 to 4 still get a first run after the plain delay, unaligned, but no later one.
  for (uint16_t unit : {0, 5}) {
    TIME_TRIGGER odd = Every(3, unit);
    odd.wAfterSeconds = 7;
    odd.wOnTheSecond = 59;
    EXPECT_EQ(FindNextRunTimeAt(&odd, 0, 1, now), now + 7) << unit;
    EXPECT_EQ(FindNextRunTimeAt(&odd, now, 0, 0), 0u) << unit;
  }
}

TEST_F(ScheduleTest, SecondsAcrossLeftOutDayKeepTimeOfDay) {
  TIME_TRIGGER tt = Every(30, TIME_UNIT_SECONDS);
  tt.wOmitDays = 0x20; // Saturday 2027-01-02
  // 23:59:45 plus 30 seconds is 00:00:15 on Saturday, so the slot moves one whole day on.
  EXPECT_EQ(FindNextRunTimeAt(&tt, At(2027, 1, 1, 23, 59, 45), 0, 0), At(2027, 1, 3, 0, 0, 15));
}

TEST_F(ScheduleTest, HoursAreThoseOfLocalTime) {
  UseZone("EST5");
  TIME_TRIGGER tt = Every(1, TIME_UNIT_SECONDS); // no alignment
  tt.dwOmitHours = 1u << 7; // local 07:xx
  // 12:30 UTC = 07:30 EST: the first slot moves to the next local hour, 08:00 EST = 13:00 UTC.
  uint32_t now = At(2027, 1, 1, 7, 30, 0);
  EXPECT_EQ(FindNextRunTimeAt(&tt, 0, 1, now), At(2027, 1, 1, 8, 0, 0));
  UseZone("UTC0");
  // The same epoch number is used in both zones; only the local hour it stands for differs.
  EXPECT_EQ(FindNextRunTimeAt(&tt, 0, 1, now), now); // 12:30 UTC is not left out there
}

// GetOnThe changes the time in place, so t is set back to base before each unit. For days it takes
// 09:05:10 of the next day, for hours 05:10 within the next hour, and for seconds it changes
// nothing.
TEST_F(ScheduleTest, GetOnTheByUnit) {
  const uint32_t base = At(2027, 1, 1, 10, 20, 33);
  TIME_TRIGGER tt = Every(1, TIME_UNIT_DAYS);
  tt.wOnTheHour = 9; tt.wOnTheMinute = 5; tt.wOnTheSecond = 10;
  uint32_t t = base;
  GetOnThe(&t, &tt);
  EXPECT_EQ(t, At(2027, 1, 2, 9, 5, 10));
  tt.wIntervalUnit = TIME_UNIT_HOURS;
  t = base;
  GetOnThe(&t, &tt);
  EXPECT_EQ(t, At(2027, 1, 1, 11, 5, 10));
  tt.wIntervalUnit = TIME_UNIT_SECONDS;
  t = base;
  GetOnThe(&t, &tt);
  EXPECT_EQ(t, base);
}

} // namespace
