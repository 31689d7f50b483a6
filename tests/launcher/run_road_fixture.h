// Watches held in memory for the run-road tests: a temporary directory with map files and a
// system-events table filled the way the system-file reader fills it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/system_file.h"
#include "core/watch_table.h"

// Gives run tests a scratch directory and a watch table that they fill in steps. A test calls
// MakeWatches once, then SetCards for a watch, with Map writing the map file whose path it passes
// on. The table lives in the global se and the slots in ttr, so both are reset around each test.
class WatchTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/roadXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set after mkdtemp has replaced the X characters, so dir_ stays empty if no directory was
    // made.
    dir_ = tmpl;
    ClearSlots();
  }
  void TearDown() override {
    ClearSlots();
    if (se.ppEvents != nullptr) {
      // The watches are one block: their card arrays are freed one by one, the block once.
      EVENT_TRIGGER *a = *se.ppEvents;
      for (uint32_t i = 0; a != nullptr && i < se.dwCount; ++i) {
        free(a[i].pInputCards);
        free(a[i].pOutputCards);
      }
      free(a);
      free(se.ppEvents);
    }
    se.ppEvents = nullptr;
    se.dwCount = 0;
    // With an error code, remove_all reports a failure instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void ClearSlots() {
    for (int i = 0; i < 8; ++i) {
      // Must precede the lock set-up, which it would otherwise wipe.
      memset(&ttr[i], 0, sizeof ttr[i]);
      InitializeCriticalSection(&ttr[i].csPending);
      InitializeCriticalSection(&ttr[i].csRunning);
    }
  }
  std::string Map(const std::string &name, const std::string &text) const {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  // Makes count zeroed watches in se.
  void MakeWatches(uint32_t count) {
    se.ppEvents = static_cast<EVENT_TRIGGER **>(calloc(1, sizeof(EVENT_TRIGGER *)));
    *se.ppEvents = static_cast<EVENT_TRIGGER *>(calloc(count, sizeof(EVENT_TRIGGER)));
    se.dwCount = count;
  }
  EVENT_TRIGGER &W(uint32_t i) { return (*se.ppEvents)[i]; }
  // Gives watch i its map and cards; each input is {name, type, trigger}.
  struct In {
    const char *name;
    uint16_t type;
    uint32_t trigger;
  };
  void SetCards(uint32_t i, const std::string &map, std::initializer_list<In> ins, uint16_t outputs) {
    EVENT_TRIGGER &e = W(i);
    snprintf(e.szMapFile, sizeof e.szMapFile, "%s", map.c_str());
    e.wNumInputs = static_cast<uint16_t>(ins.size());
    e.wNumOutputs = outputs;
    // At least one element is allocated, so a watch without inputs still gets a real array.
    e.pInputCards = static_cast<MAPINPUTCARDS *>(calloc(ins.size() ? ins.size() : 1, sizeof(MAPINPUTCARDS)));
    e.pOutputCards = static_cast<MAPOUTPUTCARDS *>(calloc(outputs ? outputs : 1, sizeof(MAPOUTPUTCARDS)));
    size_t k = 0;
    for (const In &in : ins) {
      snprintf(e.pInputCards[k].szCardName, sizeof e.pInputCards[k].szCardName, "%s", in.name);
      e.pInputCards[k].wCardType = in.type;
      e.pInputCards[k].bTrigger = in.trigger;
      e.pInputCards[k].dwRollback = 0x7;
      ++k;
    }
    for (uint16_t o = 0; o < outputs; ++o) snprintf(e.pOutputCards[o].szCardName, 64, "%s/out%u.txt", dir_.c_str(), o);
  }

  std::string dir_;
};
