// Directory scanner: matching files one call at a time, and change tracking over passes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "launcher/dir_scan.h"
#include "core/launcher_settings.h"

namespace {

// Gives each test its own temporary directory and a zeroed scan record. The scan delay is a
// global, so it is saved in SetUp and put back in TearDown for the tests that follow.
class DirScan : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lvx-dirscan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    savedDelay_ = gnDirmonScanDelay;
    gnDirmonScanDelay = 1;
    memset(&scan_, 0, sizeof scan_);
  }
  void TearDown() override {
    gnDirmonScanDelay = savedDelay_;
    // With an error_code, remove_all reports a failure instead of throwing, so a leftover
    // directory does not end the test run.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // An mtime of 0 keeps the time the write gave. The stream is a temporary that closes at the end
  // of its statement; were it still open at utimes, a later flush would overwrite the time set
  // there.
  void Touch(const std::string &name, time_t mtime = 0) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "x";
    if (mtime) {
      struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
  }
  // Collects one name per findFile call until the record flags the end of the pass. The guard
  // stops a scan that never ends, which also limits a test to fewer than 100 matches. The closing
  // call with null arguments must return 0 as well.
  std::vector<std::string> OnePass(const char *pattern) {
    std::vector<std::string> found;
    for (int guard = 0; guard < 100; ++guard) {
      EXPECT_EQ(findFile(&scan_, dir_.c_str(), pattern), 0);
      if (scan_.bEndOfPass) break;
      found.push_back(scan_.pszFileName);
    }
    EXPECT_EQ(scan_.bEndOfPass, 1u);
    EXPECT_EQ(findFile(&scan_, nullptr, nullptr), 0);
    return found;
  }
  std::string dir_;
  DIRSCANINFO scan_;
  int savedDelay_ = 0;
};

// Directory order is not defined, so the names are sorted before comparing. d.gsl matches the
// pattern but is a directory, and x.TMP being listed shows that the .tmp suffix is compared with
// its case.
TEST_F(DirScan, FindFileListsMatchingRegularFilesThenEndsThePass) {
  Touch("a.gsl");
  Touch("b.tmp");
  Touch("c.gsl");
  Touch("x.TMP");
  Touch("x.tmp");
  Touch(".tmp");
  ASSERT_EQ(mkdir((dir_ + "/d.gsl").c_str(), 0755), 0);
  std::vector<std::string> found = OnePass("*.gsl");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.gsl", "c.gsl"}));
  memset(&scan_, 0, sizeof scan_);
  found = OnePass("*");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.gsl", "c.gsl", "x.TMP"})) << "x.tmp, b.tmp and .tmp are passed over";
}

TEST_F(DirScan, FindFileFailsOnAMissingDirectory) {
  EXPECT_EQ(findFile(&scan_, (dir_ + "/absent").c_str(), "*"), -1);
  EXPECT_NE(scan_.nErrStatus, 0);
  EXPECT_EQ(scan_.bOpen, 0u);
}

// One template leaves nothing after the last slash for a pattern, the other has no slash to split
// at. Both are refused before a scan is opened.
TEST_F(DirScan, GalvFindFilesRefusesBadTemplates) {
  DIRSCANINFO *p = &scan_;
  std::string endsInSlash = dir_ + "/";
  std::string noSlash = "nothing";
  EXPECT_EQ(galvFindFiles(&p, endsInSlash.data(), nullptr), -1);
  EXPECT_EQ(galvFindFiles(&p, noSlash.data(), nullptr), -1);
  EXPECT_EQ(scan_.bOpen, 0u);
}

TEST_F(DirScan, GalvFindFilesSplitsTheTemplate) {
  Touch("only.gsl");
  DIRSCANINFO *p = &scan_;
  std::string tmpl = dir_ + "/*.gsl";
  ASSERT_EQ(galvFindFiles(&p, tmpl.data(), nullptr), 0);
  EXPECT_EQ(scan_.bMatch, 1u);
  EXPECT_STREQ(scan_.pszFileName, "only.gsl");
  EXPECT_EQ(tmpl, dir_ + "/*.gsl") << "the template is restored";
  // Running out of files is not an error: the call still returns 0, and only bMatch tells that
  // there is no name.
  ASSERT_EQ(galvFindFiles(&p, tmpl.data(), nullptr), 0);
  EXPECT_EQ(scan_.bMatch, 0u);
  EXPECT_EQ(scan_.bOpen, 0u) << "the end of the pass closes the scan";
}

TEST_F(DirScan, ScanDirReportsNewAndChangedFilesOnce) {
  Touch("old.dat", 1000000);
  Touch("same.dat", 1000000);
  gnDirmonScanDelay = 20;
  // scanDir blocks until it has something to report, so it runs on its own thread. The first pass
  // only records what is there; changes made after it are reported, one per call.
  using Change = std::pair<std::string, uint32_t>;
  std::promise<std::vector<Change>> done;
  std::future<std::vector<Change>> result = done.get_future();
  std::thread([this, &done] {
    std::vector<Change> changes;
    for (int i = 0; i < 2; ++i) {
      if (scanDir(&scan_, dir_.c_str()) != 0 || scan_.pszChangedDir == nullptr) break;
      changes.emplace_back(scan_.pszChangedFile, scan_.nChangeType);
    }
    done.set_value(changes);
  }).detach();
  // Waits up to 500 times 2 ms, one second, for the first pass. A file touched earlier would be
  // recorded as already there and not reported. The flag is set on the other thread, hence the
  // atomic load.
  for (int i = 0; i < 500 && __atomic_load_n(&scan_.bInitialScanDone, __ATOMIC_SEQ_CST) == 0; ++i) usleep(2000);
  ASSERT_EQ(__atomic_load_n(&scan_.bInitialScanDone, __ATOMIC_SEQ_CST), 1u);
  Touch("old.dat", 2000000);
  Touch("new.dat");
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "scanDir reported nothing";
    std::_Exit(1); // the scanning thread cannot be stopped from here
  }
  std::vector<Change> changes = result.get();
  // The two changes may come in either order. Type 1 marks the new file and 2 the one whose time
  // moved; same.dat must not appear.
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<Change>{{"new.dat", 1u}, {"old.dat", 2u}}));
  int listed = 0;
  for (FILELISTENTRY *e = scan_.pListHead; e; e = e->pNext) ++listed;
  // The unchanged file stays in the list too: old.dat, same.dat and new.dat.
  EXPECT_EQ(listed, 3);
  // A null directory ends the tracking and empties the list instead of blocking for a change.
  EXPECT_EQ(scanDir(&scan_, nullptr), 0);
  EXPECT_EQ(scan_.pListHead, nullptr);
}

} // namespace
