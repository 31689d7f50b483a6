/*
 * Checks how the paths of a run are derived from its map path. GotoMapDirectory splits the path
 * into szMapDir and szMapName and changes into the directory; FixDirectories then builds the work,
 * trace, audit and hfn paths from those two fields. A test that skips the first call must set both
 * fields itself. The current directory and the short-name switch belong to the process, not to a
 * run, so they can carry over between tests.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cardio/run_directories.h"
#include "cardio/shadow_files.h"
#include "shadow_fixture.h"

using namespace shadow_test;

namespace {

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

void SetField(char *field, size_t size, const std::string &text) { snprintf(field, size, "%s", text.c_str()); }
// A macro, because sizeof must see the array itself; inside a function the field would be a
// pointer.
#define SET(f, t) SetField(f, sizeof f, t)

// A run of map <dir>/maps/x.qmc, in the map directory.
struct MapFixture {
  // Members are destroyed in reverse order, so the directory guard is gone before the temporary
  // directory is.
  TempDir dir;
  CwdGuard cwd;
  TestRun r{{true, false}};
  std::string maps;
  MapFixture() {
    UseShortNames(false);
    maps = dir / "maps";
    mkdir(maps.c_str(), 0700);
    SET(r.run()->szMapPath, maps + "/x.qmc");
    r.run()->dwUnique = 5;
    // EXPECT rather than ASSERT, because the fatal macros cannot be used in a constructor.
    EXPECT_EQ(1, GotoMapDirectory(r.run()));
  }
};

}  // namespace

TEST(SplitPath, Parts) {
  // The drive starts as "z" so that the empty result proves it was written.
  char drive[8] = "z", dir[64], name[64], ext[64];
  _splitpath("/maps/x.y.qmc", drive, dir, name, ext);
  EXPECT_STREQ("", drive);
  EXPECT_STREQ("/maps/", dir);
  EXPECT_STREQ("x.y", name);
  EXPECT_STREQ(".qmc", ext);
  // The dot in the directory part must not be taken for the start of an extension; a null drive
  // buffer is accepted.
  _splitpath("/a.d/file", nullptr, dir, name, ext);
  EXPECT_STREQ("/a.d/", dir);
  EXPECT_STREQ("file", name);
  EXPECT_STREQ("", ext);
}

TEST(RunDirectories, MapDirectoryAndDerivedNames) {
  MapFixture f;
  MAPSTORUN *run = f.r.run();
  EXPECT_EQ(f.maps, run->szMapDir);
  EXPECT_STREQ("x", run->szMapName);
  EXPECT_EQ(Cwd(), f.maps);

  ASSERT_EQ(1, FixDirectories(run));
  // szWorkDir ends up as a file name prefix, not a directory: a work file code is appended after
  // the dot, as in x.I01.
  EXPECT_EQ(f.maps + "/x.", run->szWorkDir);  // empty work directory: the map directory
  // Compares addresses: the engine options point into the run record and hold no copy, so the
  // record must outlive their use.
  EXPECT_EQ(run->szWorkDir, run->mlo.pszWorkPrefix);
  EXPECT_EQ(f.maps + "/Gal_x_77_5.hfn", run->szHfnPath);
  EXPECT_EQ(run->szHfnPath, run->mlo.pszHfnPath);
  EXPECT_EQ(0u, run->bDeleteWorkFiles);
}

TEST(RunDirectories, UniqueWorkFilesAndRelativeWorkDirectory) {
  MapFixture f;
  MAPSTORUN *run = f.r.run();
  SET(run->szWorkDir, "work");
  run->bUniqueWorkFiles = 1;
  ASSERT_EQ(1, FixDirectories(run));
  // A relative work directory is placed under the map directory, and the unique name replaces the
  // map name in the prefix.
  EXPECT_EQ(f.maps + "/work/Gal_x_77_5.", run->szWorkDir);
  EXPECT_EQ(1u, run->bDeleteWorkFiles);

  TestRun mem({true});
  mem.run()->bWorkInMemory = 1;
  SET(mem.run()->szMapDir, "/m");
  SET(mem.run()->szMapName, "y");
  ASSERT_EQ(1, FixDirectories(mem.run()));
  EXPECT_EQ(nullptr, mem.run()->mlo.pszWorkPrefix);
}

TEST(RunDirectories, TraceAndAuditLocations) {
  MapFixture f;
  MAPSTORUN *run = f.r.run();
  std::string logs = f.dir / "logs";
  mkdir(logs.c_str(), 0700);
  run->mlo.byTraceFlags = 1;
  // logs exists as a directory, so a file name built from the map name is added to it.
  SET(run->szTracePath, logs);
  run->eo.bAuditOn = 1;
  SET(run->szAuditPath, logs);
  run->dwAuditSummary = 1;
  ASSERT_EQ(1, FixDirectories(run));
  EXPECT_EQ(logs + "/x.mtr", run->szTracePath);
  EXPECT_EQ(run->szTracePath, run->mlo.pszTracePath);
  EXPECT_EQ(logs + "/x.log", run->szAuditPath);
  // A creating audit always gets a shadow beside the audit file.
  ASSERT_NE(nullptr, run->pszAuditShadow);
  EXPECT_EQ(logs + "/Gal_x_77_5.log.tmp", run->pszAuditShadow);
  EXPECT_EQ(0u, run->bAuditConditional);

  // A missing location is the file itself; an appending audit is written through a shadow too, so
  // that runs appending to one log at the same time each add their document whole at the end.
  TestRun r2({true});
  MAPSTORUN *run2 = r2.run();
  // GotoMapDirectory is not called for this run, so its results are set by hand. dwUnique is not
  // set either, which gives the 0 in the shadow name.
  SET(run2->szMapDir, f.maps);
  SET(run2->szMapName, "x");
  run2->eo.bAuditOn = 1;
  run2->bAuditAppend = 1;
  run2->dwAuditSummary = 1;
  SET(run2->szAuditPath, logs + "/run.log");
  ASSERT_EQ(1, FixDirectories(run2));
  EXPECT_EQ(logs + "/run.log", run2->szAuditPath);
  ASSERT_NE(nullptr, run2->pszAuditShadow);
  EXPECT_EQ(logs + "/Gal_x_77_0.log.tmp", run2->pszAuditShadow);

  // Conditional modes bring the shadow back, in short form when asked for.
  UseShortNames(true);
  run2->dwAuditData = 2;
  SET(run2->szAuditPath, "rel.log");
  // A value needing eight hex digits still gives a short name of eight characters before the
  // extension.
  run2->dwUnique = 0x10000001u;
  ASSERT_EQ(1, FixDirectories(run2));
  EXPECT_EQ(f.maps + "/rel.log", run2->szAuditPath);
  EXPECT_EQ(1u, run2->bAuditConditional);
  ASSERT_NE(nullptr, run2->pszAuditShadow);
  EXPECT_EQ(f.maps + "/A0000002.tmp", run2->pszAuditShadow);
  UseShortNames(false);
}

TEST(RunDirectories, UniqueAuditNameClearsAppend) {
  MapFixture f;
  MAPSTORUN *run = f.r.run();
  run->eo.bAuditOn = 1;
  run->bAuditUnique = 1;
  run->bAuditAppend = 1;
  run->dwAuditSummary = 1;
  ASSERT_EQ(1, FixDirectories(run));
  EXPECT_EQ(f.maps + "/Gal_x_77_5.log", run->szAuditPath);
  // A name unique to the run leaves no earlier log to append to.
  EXPECT_EQ(0u, run->bAuditAppend);
  EXPECT_NE(nullptr, run->pszAuditShadow);
}

TEST(RunDirectories, TooLongPathFailsInsteadOfOverflowing) {
  MapFixture f;
  MAPSTORUN *run = f.r.run();
  // The text has GALV_PATH_FIELD - 2 characters; adding "/x." brings it to GALV_PATH_FIELD + 1,
  // before the NUL is counted.
  SET(run->szWorkDir, "/" + std::string(GALV_PATH_FIELD - 3, 'w'));
  EXPECT_EQ(0, FixDirectories(run));
  // The path that did not fit is left empty rather than cut short, and the hfn path is still
  // derived.
  EXPECT_STREQ("", run->szWorkDir);
  EXPECT_EQ(f.maps + "/Gal_x_77_5.hfn", run->szHfnPath);
}

TEST(RunDirectories, MapWithoutDirectoryOrInTheRoot) {
  CwdGuard cwd;
  TempDir dir;
  ASSERT_EQ(0, chdir(dir.path.c_str()));
  TestRun r({true});
  SET(r.run()->szMapPath, "x.qmc");
  EXPECT_EQ(0, GotoMapDirectory(r.run()));
  EXPECT_EQ(dir.path, Cwd());
  EXPECT_STREQ("", r.run()->szMapDir);

  SET(r.run()->szMapPath, "/x.qmc");
  EXPECT_EQ(1, GotoMapDirectory(r.run()));
  // The root is stored as an empty directory, so adding "/x." gives "/x." without a double slash.
  // Only the return value tells this from the failure above, which also leaves szMapDir empty.
  EXPECT_STREQ("", r.run()->szMapDir);
  EXPECT_STREQ("x", r.run()->szMapName);
  EXPECT_EQ("/", Cwd());
  ASSERT_EQ(1, FixDirectories(r.run()));
  EXPECT_STREQ("/x.", r.run()->szWorkDir);

  // The directory exists here; the 50-character map name is what gets refused.
  SET(r.run()->szMapPath, dir.path + "/" + std::string(50, 'n') + ".qmc");
  EXPECT_EQ(0, GotoMapDirectory(r.run()));
}

TEST(RunDirectories, DirectoryLocations) {
  TempDir dir;
  EXPECT_EQ(1, IsDirectoryLocation(dir.path.c_str()));
  WriteFile(dir / "f", "");
  EXPECT_EQ(0, IsDirectoryLocation((dir / "f").c_str()));
  EXPECT_EQ(0, IsDirectoryLocation((dir / "missing").c_str()));
  // A host and share pair counts as a directory by its form, with either kind of slash. A third
  // part or a host alone does not.
  EXPECT_EQ(1, IsDirectoryLocation("//nohost-lvx/share"));
  EXPECT_EQ(1, IsDirectoryLocation("\\\\nohost-lvx\\share"));
  EXPECT_EQ(0, IsDirectoryLocation("//nohost-lvx/share/x"));
  EXPECT_EQ(0, IsDirectoryLocation("//nohost-lvx"));
}
