// Shared-memory registry and file access control across real processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/runtime/registry_test_util.h"

using reg::Client;
using reg::Dir;

namespace {

// The dump turns control bytes into readable text, so a difference from the stored fixture can be
// seen in the test output.
std::string odOf(const std::string &path)
{
    return reg::runOutput("od -c '" + path + "'");
}

std::string fixture(const std::string &name)
{
    return reg::readFile(std::string(LVX_SOURCE_DIR) + "/tests/runtime/fixtures/" + name);
}

long uid()
{
    return static_cast<long>(geteuid());
}

// After the last user has left, both files still exist and hold the recorded resting form; they
// are not deleted.
void expectEmptyFiles(const Dir &d)
{
    EXPECT_EQ(odOf(d.tmp() + "/.galvShm"), fixture("registry_empty_galvShm.od"));
    EXPECT_EQ(odOf(d.tmp() + "/.galvPid"), fixture("registry_empty_galvPid.od"));
}

// Three attempts to get a segment id that surely names nothing.
int deadSegmentId()
{
    // Nobody attaches to the segment, so the removal takes effect at once and the id is dead when
    // it is returned.
    int id = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    shmctl(id, IPC_RMID, nullptr);
    return id;
}

} // namespace

TEST(ShmRegistry, TwoProcessesShareOneSegmentAndTheLastRemovesIt)
{
    Dir d;
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0) << a.ready();
    int id = a.shmid();
    ASSERT_GE(id, 0);
    // The first opener's records, byte for byte.
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvShm"), reg::idRecord('N', 0, uid(), id));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), a.pid()));

    ASSERT_EQ(b.rc("open"), 0);
    EXPECT_EQ(b.shmid(), id);
    auto row = reg::ipcsRow(id);
    // The size in bytes and the number of attachments, one for each client.
    EXPECT_EQ(row.first, 13360);
    EXPECT_EQ(row.second, 2);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvShm"), reg::idRecord('N', 0, uid(), id));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), a.pid()) + reg::pidRecord(uid(), b.pid()));

    // A non-final close changes nothing.
    EXPECT_EQ(a.rc("close 0"), 0);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), a.pid()) + reg::pidRecord(uid(), b.pid()));

    // The final close takes a's record out of the list. The segment stays, because b is still
    // listed.
    EXPECT_EQ(a.rc("close 1"), 0);
    EXPECT_TRUE(reg::segmentExists(id));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), b.pid()));
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_FALSE(reg::segmentExists(id));
    // -1 stands for an id that the system no longer lists.
    EXPECT_EQ(reg::ipcsRow(id).first, -1);
    expectEmptyFiles(d);
}

TEST(ShmRegistry, MiddlePidRecordIsReplacedByTheLast)
{
    Dir d;
    Client a(d), b(d), c(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    ASSERT_EQ(c.rc("open"), 0);
    // The record of c moves into the place of b, leaving a and c. The closes that follow cover the
    // removal of the last record and of the only one.
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), a.pid()) + reg::pidRecord(uid(), c.pid()));
    EXPECT_EQ(c.rc("close 1"), 0);
    EXPECT_EQ(a.rc("close 1"), 0);
    expectEmptyFiles(d);
}

TEST(ShmRegistry, KilledOnlyUserLeavesAStaleSegmentThatTheNextOpenerRetires)
{
    Dir d;
    int stale;
    {
        Client a(d);
        ASSERT_EQ(a.rc("open"), 0);
        stale = a.shmid();
        // The process gets no chance to clean up. A System V segment outlives its users, so both
        // the segment and the pid record stay behind.
        a.kill9();
    }
    ASSERT_TRUE(reg::segmentExists(stale));
    Client b(d);
    ASSERT_EQ(b.rc("open"), 0);
    int fresh = b.shmid();
    // The next opener finds that the recorded process is dead, removes the segment and starts with
    // a new one instead of joining the old table.
    EXPECT_NE(fresh, stale);
    EXPECT_FALSE(reg::segmentExists(stale));
    EXPECT_EQ(reg::segmentSize(fresh), 13360);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), b.pid()));
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_FALSE(reg::segmentExists(fresh));
    expectEmptyFiles(d);
}

TEST(ShmRegistry, InUseFlagLeftByADeadProcessRetiresTheSegment)
{
    Dir d;
    int stale;
    {
        Client a(d);
        ASSERT_EQ(a.rc("open"), 0);
        stale = a.shmid();
        a.kill9();
    }
    std::string rec = reg::readFile(d.tmp() + "/.galvShm");
    // The first byte of the id record is the in-use flag. Setting it to Y imitates a process that
    // died while it held the registry.
    rec[0] = 'Y';
    reg::writeFile(d.tmp() + "/.galvShm", rec);
    Client b(d);
    ASSERT_EQ(b.rc("open"), 0);
    EXPECT_NE(b.shmid(), stale);
    EXPECT_FALSE(reg::segmentExists(stale));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvShm"), reg::idRecord('N', 0, uid(), b.shmid()));
    EXPECT_EQ(b.rc("close 1"), 0);
}

TEST(ShmRegistry, BadIdFilesGiveTheirCodes)
{
    // liveListed says whether the pid file names a living process, and deadId selects a removed
    // segment id instead of -1. An owner without a segment gives 182 and a lost segment with a
    // living user gives 183. With only dead users the old state is dropped and the open succeeds
    // with a new segment.
    struct Case {
        const char *what;
        bool liveListed;
        long owner;
        bool deadId;
        int code;
    } cases[] = {
        {"no segment but an owner", false, 1234, false, 182},
        {"vanished segment with a live user", true, uid(), true, 183},
        {"vanished segment with only dead users", false, uid(), true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Dir d;
        long id = c.deadId ? deadSegmentId() : -1;
        reg::writeFile(d.tmp() + "/.galvShm", reg::idRecord('N', 0, c.owner, id));
        // A live user other than the opener: this test process. A dead one: a reaped child.
        pid_t dead = fork();
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program.
        if (dead == 0)
            _exit(0);
        // Until it is waited for, the ended child remains a zombie and its number still counts as
        // an existing process.
        waitpid(dead, nullptr, 0);
        reg::writeFile(d.tmp() + "/.galvPid", reg::pidRecord(uid(), c.liveListed ? getpid() : dead));
        Client a(d);
        EXPECT_EQ(a.rc("open"), c.code);
        if (c.code == 0) {
            EXPECT_EQ(reg::segmentSize(a.shmid()), 13360);
            EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), reg::pidRecord(uid(), a.pid()));
            EXPECT_EQ(a.rc("close 1"), 0);
        }
    }
}

TEST(ShmRegistry, OwnerOfTheFileDiffersFromTheSegmentOwner)
{
    Dir d;
    Client a(d);
    ASSERT_EQ(a.rc("open"), 0);
    int id = a.shmid();
    // The segment really belongs to this user, so a record naming the next user id contradicts it,
    // and the open is refused with 184.
    reg::writeFile(d.tmp() + "/.galvShm", reg::idRecord('N', 0, uid() + 1, id));
    Client b(d);
    EXPECT_EQ(b.rc("open"), 184);
    // The true record goes back before a closes, so that the close works on consistent files.
    reg::writeFile(d.tmp() + "/.galvShm", reg::idRecord('N', 0, uid(), id));
    EXPECT_EQ(a.rc("close 1"), 0);
}

// Command 1 asks to read, 2 to write and 3 gives the file back. The answers are 4 for granted, 5
// for given back and 6 for busy.
TEST(FileAccess, WriterMakesReadersBusyUntilItClosesOrIsSeenDead)
{
    Dir d;
    std::string file = d.path() + "/card.dat";
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    EXPECT_EQ(a.fac(2, file), 4);
    EXPECT_EQ(b.fac(1, file), 6);
    EXPECT_EQ(b.fac(2, file), 6);
    EXPECT_EQ(a.fac(3, file), 5);
    EXPECT_EQ(b.fac(1, file), 4);
    EXPECT_EQ(b.fac(3, file), 5);

    // A writer killed with its entry in the table: busy until a later process joins.
    EXPECT_EQ(a.fac(2, file), 4);
    a.kill9();
    EXPECT_EQ(b.fac(1, file), 6);
    // Joining clears the entries of dead processes, which is what frees the file for b on the next
    // line.
    Client c(d);
    ASSERT_EQ(c.rc("open"), 0);
    EXPECT_EQ(b.fac(1, file), 4);
    EXPECT_EQ(c.fac(1, file), 4);
    // b has been reading since its last request, so c may read as well but not write.
    EXPECT_EQ(c.fac(2, file), 6);
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_EQ(c.rc("close 1"), 0);
    expectEmptyFiles(d);
}

TEST(FileAccess, ReadCountsPerProcessAndSecondWriteIsBusy)
{
    Dir d;
    std::string file = d.path() + "/card.dat";
    std::string alias = d.path() + "/other-name.dat";
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    ASSERT_EQ(a.fac(1, file), 4); // creates the file
    // A hard link is a second name for the same inode. It shows that the table goes by the file
    // and not by its path.
    ASSERT_EQ(link(file.c_str(), alias.c_str()), 0);
    EXPECT_EQ(a.fac(1, alias), 4); // same inode: count 2 in one entry
    EXPECT_EQ(b.fac(1, file), 4); // another reader: no conflict
    EXPECT_EQ(b.fac(2, alias), 6);
    EXPECT_EQ(a.fac(3, file), 5); // count 2 -> 1
    EXPECT_EQ(a.fac(3, file), 5); // entry removed
    EXPECT_EQ(a.fac(3, file), 4); // nothing left: granted, no error
    EXPECT_EQ(b.fac(3, file), 5);
    // Possible only now: the reads of a went from 2 to 1 to 0, and b gave its own read back just
    // before.
    EXPECT_EQ(a.fac(2, file), 4);
    EXPECT_EQ(a.fac(2, alias), 6); // second write of one process
    EXPECT_EQ(a.fac(3, file), 5);
    EXPECT_EQ(a.rc("close 1"), 0);
    EXPECT_EQ(b.rc("close 1"), 0);
}

TEST(FileAccess, InvalidCommandFailsWithoutChangingTheTable)
{
    Dir d;
    Client a(d);
    ASSERT_EQ(a.rc("open"), 0);
    std::string file = d.path() + "/x";
    EXPECT_EQ(a.fac(7, file), -101); // rc -1
    // A write is granted only while nobody holds the file, so this shows that the refused command
    // left no entry.
    EXPECT_EQ(a.fac(2, file), 4);
    EXPECT_EQ(a.fac(3, file), 5);
    EXPECT_EQ(a.rc("close 1"), 0);
}

TEST(ShmRegistry, FileTableGrowsAndAnAttachedUserFollowsBeforeClosing)
{
    Dir d;
    std::string many = d.path() + "/many";
    mkdir(many.c_str(), 0755);
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    int old = a.shmid();
    // 513 entries: the last one grows the table by 512 entries.
    EXPECT_EQ(a.cmd("facmany 1 " + many + " 513"), "rc 0 result 4");
    int grown = a.shmid();
    EXPECT_NE(grown, old);
    // 512 more entries of 24 bytes are 12288 bytes.
    EXPECT_EQ(reg::segmentSize(grown), 13360 + 12288);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvShm"), reg::idRecord('N', 0, uid(), grown));
    // The old segment is retired (kind 1) while b is still on it.
    EXPECT_TRUE(reg::segmentExists(old));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvOldShm"), reg::idRecord('N', 1, uid(), old));
    // The users of the retired segment are kept in a list of their own, so a later opener can tell
    // when the last of them has gone.
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid0"),
              reg::pidRecord(uid(), a.pid()) + reg::pidRecord(uid(), b.pid()));
    // b closes before any file access of its own: it moves to the grown segment first.
    EXPECT_EQ(b.shmid(), old);
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_EQ(a.rc("close 1"), 0);
    EXPECT_FALSE(reg::segmentExists(grown));
    expectEmptyFiles(d);
    // Both users of the retired segment are gone: the next opener removes it and frees its slot.
    a.finish();
    b.finish();
    Client c(d);
    ASSERT_EQ(c.rc("open"), 0);
    EXPECT_FALSE(reg::segmentExists(old));
    // The slot is not cut from the file but blanked with -1 for owner and id, as is its pid
    // record.
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvOldShm"), reg::idRecord('N', 0, -1, -1));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid0"), reg::pidRecord(-1, -1));
    EXPECT_EQ(c.rc("close 1"), 0);
}

TEST(ShmRegistry, ReaderOnAGrownRegistryFollowsAtItsNextAccess)
{
    Dir d;
    std::string many = d.path() + "/many";
    mkdir(many.c_str(), 0755);
    std::string file = d.path() + "/card.dat";
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    // Made before the growth so that the table has an entry which must survive the copy.
    ASSERT_EQ(b.fac(2, file), 4); // b writes before the growth
    ASSERT_EQ(a.cmd("facmany 1 " + many + " 513"), "rc 0 result 4");
    EXPECT_EQ(a.fac(1, file), 6); // the copied table still holds b's write entry
    // The release has to land in the grown table. If it were applied to the old segment, the next
    // read by a would still be busy.
    EXPECT_EQ(b.fac(3, file), 5); // b follows .galvShm to the grown segment
    EXPECT_EQ(b.shmid(), a.shmid());
    EXPECT_EQ(a.fac(1, file), 4);
    int old = -1;
    {
        std::string rec = reg::readFile(d.tmp() + "/.galvOldShm");
        // One record is 30 bytes long and its id begins at byte 18. It is read here, while the
        // slot still names the old segment.
        ASSERT_EQ(rec.size(), 30u);
        old = atoi(rec.c_str() + 18);
    }
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_EQ(a.rc("close 1"), 0);
    a.finish();
    b.finish();
    // Neither the closes nor the end of both processes remove a retired segment; that is left to
    // the next open.
    EXPECT_TRUE(reg::segmentExists(old));
    Client c(d);
    ASSERT_EQ(c.rc("open"), 0);
    EXPECT_FALSE(reg::segmentExists(old));
    EXPECT_EQ(c.rc("close 1"), 0);
}

TEST(ShmRegistry, PidListGrowthMovesEveryUser)
{
    Dir d;
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    int old = a.shmid();
    // Command 7 enlarges only the pid list, by 1024 bytes: 13360 becomes 14384.
    ASSERT_EQ(a.rc("grow 7"), 0);
    int grown = a.shmid();
    EXPECT_NE(grown, old);
    EXPECT_EQ(reg::segmentSize(grown), 13360 + 1024);
    ASSERT_EQ(a.rc("grow 9"), 0);
    // Command 9 adds another 1024 bytes for the pid list and 12288 for the file table, 27696 in
    // all.
    EXPECT_EQ(reg::segmentSize(a.shmid()), 13360 + 2 * 1024 + 12288);
    // Two retired slots, the first and the second, both still used by b.
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvOldShm"),
              reg::idRecord('N', 1, uid(), old) + reg::idRecord('N', 1, uid(), grown));
    // b is still on the first segment, so its close has to skip the second and reach the newest
    // one.
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_EQ(a.rc("close 1"), 0);
    expectEmptyFiles(d);
    a.finish();
    b.finish();
    Client c(d);
    ASSERT_EQ(c.rc("open"), 0);
    EXPECT_FALSE(reg::segmentExists(old));
    EXPECT_FALSE(reg::segmentExists(grown));
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvOldShm"), reg::idRecord('N', 0, -1, -1) + reg::idRecord('N', 0, -1, -1));
    EXPECT_EQ(c.rc("close 1"), 0);
}

TEST(ShmRegistry, EmptyPidFileFailsTheVerificationOfAFirstOpen)
{
    Dir d;
    Client a(d);
    ASSERT_EQ(a.rc("open"), 0);
    std::string pids = reg::readFile(d.tmp() + "/.galvPid");
    // a is still attached but no longer listed, so the open of b finds a segment without any
    // recorded user and ends with 156.
    reg::writeFile(d.tmp() + "/.galvPid", "");
    Client b(d);
    EXPECT_EQ(b.rc("open"), 156);
    // Restored because a needs its own record to close. The final check also shows that the failed
    // open left nothing behind.
    reg::writeFile(d.tmp() + "/.galvPid", pids);
    EXPECT_EQ(a.rc("close 1"), 0);
    expectEmptyFiles(d);
}

TEST(ShmRegistry, HandOverWithoutAnyOtherUserIsRefused)
{
    Dir d;
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    // .galvPid names only a: neither another process of this user nor another user.
    reg::writeFile(d.tmp() + "/.galvPid", reg::pidRecord(uid(), a.pid()));
    // b is still attached, so a is not the last user, yet the list names nobody who could take
    // over. The close is refused with 181.
    EXPECT_EQ(a.rc("close 1"), 181);
    EXPECT_EQ(b.rc("close 1"), 0); // the last user still removes the segment
    expectEmptyFiles(d);
}

TEST(ShmRegistry, FailedGrowthKeepsOtherUsersOnTheOldSegment)
{
    Dir d;
    std::string file = d.path() + "/card.dat";
    Client a(d), b(d);
    ASSERT_EQ(a.rc("open"), 0);
    ASSERT_EQ(b.rc("open"), 0);
    int old = a.shmid();
    // Kept to compare both files byte for byte after the failed growth.
    std::string shmBefore = reg::readFile(d.tmp() + "/.galvShm");
    std::string pidBefore = reg::readFile(d.tmp() + "/.galvPid");
    // The retirement record cannot be written: .galvOldShm is a link, which is never followed.
    std::string target = d.path() + "/elsewhere";
    reg::writeFile(target, "");
    // symlink fails when the name already exists, so the file has to go first.
    unlink((d.tmp() + "/.galvOldShm").c_str()); // the first open made it, empty
    ASSERT_EQ(symlink(target.c_str(), (d.tmp() + "/.galvOldShm").c_str()), 0);
    EXPECT_EQ(a.rc("grow 8"), -1);
    // Still empty, so nothing was written through the link.
    EXPECT_EQ(reg::readFile(target), "");
    EXPECT_EQ(a.shmid(), old);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvShm"), shmBefore);
    EXPECT_EQ(reg::readFile(d.tmp() + "/.galvPid"), pidBefore);
    // Both still share one table.
    EXPECT_EQ(a.fac(2, file), 4);
    // Busy proves that both use the same table. Had a moved to a new segment alone, b would not
    // see its write entry and would be granted the read.
    EXPECT_EQ(b.fac(1, file), 6);
    EXPECT_EQ(a.fac(3, file), 5);
    // Removes the link and not its target, so the closes no longer meet it.
    unlink((d.tmp() + "/.galvOldShm").c_str());
    EXPECT_EQ(b.rc("close 1"), 0);
    EXPECT_EQ(a.rc("close 1"), 0);
    EXPECT_FALSE(reg::segmentExists(old));
    expectEmptyFiles(d);
}
