/*
 * Exercises the object layer: a map built from raw card records owns cards, each card has an
 * adapter, and the adapter has streams and properties. Handles are checked on use, and destroying
 * a map makes the handles of its cards invalid. Other tests cover free-standing streams and
 * events, and a log that records events and property writes. The map tests share a fixture that
 * builds one map with three cards and destroys it afterwards.
 */
#include "platform/qpi/qpi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Size of one card record in bytes; record i, counted from 0, starts at i * kCard.
constexpr size_t kCard = 8072;

// Card records: wCardNo at 0, wCardType at 2, flags at 4 (bit 0 input).
std::vector<uint8_t> cards(std::initializer_list<std::pair<uint16_t, bool>> list) {
    std::vector<uint8_t> v(list.size() * kCard, 0);
    // Numbers run through the whole list from 1, whatever the direction of a card.
    uint16_t no = 1;
    size_t i = 0;
    for (auto [type, input] : list) {
        uint8_t* r = v.data() + i++ * kCard;
        // memcpy stores the number in the host's byte order and asks for no alignment of the byte
        // buffer.
        memcpy(r, &no, 2);
        memcpy(r + 2, &type, 2);
        r[4] = input ? 1 : 0;
        ++no;
    }
    return v;
}

// Reads the number from the record the card refers to, which tells the cards apart without
// comparing handles.
uint16_t cardNo(QPIOBJECT card) {
    const void* rec = nullptr;
    EXPECT_EQ(qpiCardGetCardInfo(card, &rec, nullptr), 0);
    uint16_t n;
    memcpy(&n, rec, 2);
    return n;
}

// The procedure takes no argument, so its answer has to be a global. A test that changes it must
// put back 1 for the others.
int g_statusAnswer = 1;
int statusProc() { return g_statusAnswer; }

// Cards 1 and 2 are inputs of type 0 and 101, and card 3 is an output of type 102. By direction
// they are input 1, input 2 and output 1.
class QpiMap : public ::testing::Test {
protected:
    void SetUp() override {
        records = cards({{0, true}, {101, true}, {102, false}});
        // Filled with 7 so that a test can check the last byte, at index 1223. This vector ends
        // with SetUp, so that later read holds only if the map has its own copy.
        std::vector<uint8_t> opts(1224, 7);
        ASSERT_EQ(qpiMapCreateAllObjects(&map, "/maps/m.qmc", opts.data(), records.data(), 3, statusProc, &status),
                  0);
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override { EXPECT_EQ(qpiObjectDestroy(map), 0); }

    std::vector<uint8_t> records;
    uint8_t status[44] = {};
    QPIOBJECT map = nullptr;
};

TEST_F(QpiMap, CardsAreNumberedFromOnePerDirection) {
    QPIOBJECT c = nullptr;
    ASSERT_EQ(qpiMapGetInputCardObject(map, 1, &c), 0);
    EXPECT_EQ(cardNo(c), 1);
    ASSERT_EQ(qpiMapGetInputCardObject(map, 2, &c), 0);
    EXPECT_EQ(cardNo(c), 2);
    ASSERT_EQ(qpiMapGetOutputCardObject(map, 1, &c), 0);
    // The first output is card 3: the lookup counts per direction, while the number in the record
    // counts all cards.
    EXPECT_EQ(cardNo(c), 3);
    // One past the end is refused in both directions, and so is 0, because counting starts at 1.
    EXPECT_NE(qpiMapGetInputCardObject(map, 3, &c), 0);
    EXPECT_NE(qpiMapGetOutputCardObject(map, 2, &c), 0);
    EXPECT_NE(qpiMapGetInputCardObject(map, 0, &c), 0);

    QPIOBJECT back = nullptr;
    // c must still be the output card here, so the refused lookups may not have changed it.
    ASSERT_EQ(qpiCardGetMapObject(c, &back), 0);
    EXPECT_EQ(back, map);
    const char* path = nullptr;
    ASSERT_EQ(qpiMapGetPath(map, &path), 0);
    EXPECT_STREQ(path, "/maps/m.qmc");
    const void* opts = nullptr;
    ASSERT_EQ(qpiMapGetExeOpts(map, &opts), 0);
    EXPECT_EQ(static_cast<const uint8_t*>(opts)[1223], 7);
    void* arg = nullptr;
    ASSERT_EQ(qpiMapGetStatusArg(map, &arg), 0);
    // The pointer given at creation comes back as it was, not a copy of the array.
    EXPECT_EQ(arg, status);
}

TEST_F(QpiMap, AdapterHasStreamsAndKindAndJavaInstance) {
    QPIOBJECT card = nullptr, adapter = nullptr, in = nullptr, out = nullptr;
    ASSERT_EQ(qpiMapGetInputCardObject(map, 2, &card), 0);
    ASSERT_EQ(qpiCardGetAdapterObject(card, &adapter), 0);
    ASSERT_EQ(qpiPropertyGetObject(adapter, QPI_PROP_INPUT_STREAM, 0, &in), 0);
    ASSERT_EQ(qpiPropertyGetObject(adapter, QPI_PROP_OUTPUT_STREAM, 0, &out), 0);
    EXPECT_NE(in, out);
    int32_t kind = 0;
    ASSERT_EQ(qpiPropertyGetInteger(adapter, QPI_PROP_ADAPTER_TYPE, 0, &kind), 0);
    // The adapter's type is the card type from the record.
    EXPECT_EQ(kind, 101);
    QPIOBJECT owner = nullptr;
    ASSERT_EQ(qpiAdapterGetCardObject(adapter, &owner), 0);
    EXPECT_EQ(owner, card);

    EXPECT_EQ(qpiAsBase(adapter)->GetJavaInstance(), nullptr);
    int javaObject = 0;
    // The address of a plain int will do, as the test only compares the pointer.
    qpiAsBase(adapter)->SetJavaInstance(&javaObject);
    EXPECT_EQ(qpiAsBase(adapter)->GetJavaInstance(), &javaObject);

    // Objects owned by the map cannot be destroyed on their own.
    EXPECT_EQ(qpiObjectDestroy(card), QPI_E_STATE);
    EXPECT_EQ(qpiObjectDestroy(adapter), QPI_E_STATE);
    EXPECT_EQ(qpiObjectDestroy(in), QPI_E_STATE);
}

TEST_F(QpiMap, PropertiesRoundTripPerObject) {
    QPIOBJECT card = nullptr, adapter = nullptr, other = nullptr;
    qpiMapGetInputCardObject(map, 1, &card);
    qpiCardGetAdapterObject(card, &adapter);
    QPIOBJECT otherCard = nullptr;
    qpiMapGetOutputCardObject(map, 1, &otherCard);
    qpiCardGetAdapterObject(otherCard, &other);

    // Unset values read as zero; unset object properties are missing.
    int32_t i = 5;
    // i starts at 5 and len at 9, so the zeros below prove that the calls wrote them.
    ASSERT_EQ(qpiPropertyGetInteger(map, 101, 0, &i), 0);
    EXPECT_EQ(i, 0);
    const char* t = nullptr;
    size_t len = 9;
    ASSERT_EQ(qpiPropertyGetText(map, 168, 0, &t, &len), 0);
    EXPECT_STREQ(t, "");
    EXPECT_EQ(len, 0u);
    QPIOBJECT o = nullptr;
    EXPECT_EQ(qpiPropertyGetObject(map, 7, 0, &o), QPI_E_NOTFOUND);

    ASSERT_EQ(qpiPropertySetInteger(map, 149, 0, -1), 0);
    // The last number but one is an index: 0 and 1 under the same property hold separate values.
    ASSERT_EQ(qpiPropertySetInteger(map, 149, 1, 42), 0);
    // Length 0 takes the text up to its terminator, 6 characters here; the next call gives 3 and
    // keeps only "abc".
    ASSERT_EQ(qpiPropertySetText(adapter, 318, 0, "cmd -x", 0), 0);
    ASSERT_EQ(qpiPropertySetText(adapter, 330, 0, "abcdef", 3), 0);
    int marker = 0;
    ASSERT_EQ(qpiPropertySetPtr(adapter, 327, 0, &marker), 0);
    ASSERT_EQ(qpiPropertySetObject(other, 400, 0, map), 0);

    ASSERT_EQ(qpiPropertyGetInteger(map, 149, 0, &i), 0);
    EXPECT_EQ(i, -1);
    ASSERT_EQ(qpiPropertyGetInteger(map, 149, 1, &i), 0);
    EXPECT_EQ(i, 42);
    ASSERT_EQ(qpiPropertyGetText(adapter, 318, 0, &t, &len), 0);
    EXPECT_STREQ(t, "cmd -x");
    EXPECT_EQ(len, 6u);
    ASSERT_EQ(qpiPropertyGetText(adapter, 330, 0, &t, &len), 0);
    EXPECT_STREQ(t, "abc");
    void* p = nullptr;
    ASSERT_EQ(qpiPropertyGetPtr(adapter, 327, 0, &p), 0);
    EXPECT_EQ(p, &marker);
    ASSERT_EQ(qpiPropertyGetObject(other, 400, 0, &o), 0);
    EXPECT_EQ(o, map);

    // Another object does not see them; a value of one kind is not read as another.
    ASSERT_EQ(qpiPropertyGetText(other, 318, 0, &t, &len), 0);
    EXPECT_STREQ(t, "");
    // Property 318 holds text on this adapter, so reading it as an integer is an error and not the
    // 0 of an unset value.
    EXPECT_EQ(qpiPropertyGetInteger(adapter, 318, 0, &i), QPI_E_STATE);
    EXPECT_EQ(qpiPropertySetInteger(nullptr, 1, 0, 1), QPI_E_ARG);
}

TEST_F(QpiMap, AttachDetachAndUpdate) {
    auto temp = cards({{103, true}});
    uint16_t no = 65535;
    // Replaces the number 1 that cards() put into the record.
    memcpy(temp.data(), &no, 2);
    QPIOBJECT card = nullptr, adapter = nullptr, stream = nullptr;
    ASSERT_EQ(qpiMapAttachCard(map, &card, temp.data()), 0);
    EXPECT_EQ(cardNo(card), 65535);
    ASSERT_EQ(qpiCardGetAdapterObject(card, &adapter), 0);
    ASSERT_EQ(qpiPropertyGetObject(adapter, 320, 0, &stream), 0);
    // The attached card comes with an adapter and a working stream, as the numbered cards do.
    EXPECT_EQ(qpiStreamWrite(stream, "x", 1), 0);
    // The attached card is not one of the numbered cards.
    QPIOBJECT c = nullptr;
    EXPECT_NE(qpiMapGetInputCardObject(map, 3, &c), 0);
    EXPECT_EQ(qpiMapDetachCard(map, card), 0);
    // After the first detach the card no longer belongs to the map, so a second one must fail.
    EXPECT_NE(qpiMapDetachCard(map, card), 0);

    auto updated = records;
    uint16_t type = 150;
    // kCard + 2 is the type field of the second record, which changes from 101 to 150.
    memcpy(updated.data() + kCard + 2, &type, 2);
    ASSERT_EQ(qpiMapUpdateCardInfos(map, updated.data()), 0);
    ASSERT_EQ(qpiMapGetInputCardObject(map, 2, &c), 0);
    ASSERT_EQ(qpiCardGetAdapterObject(c, &adapter), 0);
    int32_t kind = 0;
    qpiPropertyGetInteger(adapter, 300, 0, &kind);
    // The adapter reports the new type, so the update reaches the objects already built and not
    // just the stored records.
    EXPECT_EQ(kind, 150);
    const void* recs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(qpiMapGetCardInfos(map, &recs, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(memcmp(recs, updated.data(), updated.size()), 0);
}

TEST_F(QpiMap, StatusProcedureGivesTheHostsVerdict) {
    g_statusAnswer = 1;
    EXPECT_EQ(qpiMapStatusProcedure(map), 1);
    g_statusAnswer = 0;
    EXPECT_EQ(qpiMapStatusProcedure(map), 0);
    g_statusAnswer = 1;
    QPIOBJECT bare = nullptr;
    ASSERT_EQ(qpiMapCreateAllObjects(&bare, "zyxwvu", nullptr, nullptr, 0, nullptr, nullptr), 0);
    // A map without a status procedure answers 1, the same as a host that says 1.
    EXPECT_EQ(qpiMapStatusProcedure(bare), 1);
    qpiObjectDestroy(bare);
}

TEST(QpiHandles, StaleAndForeignHandlesAreRefused) {
    QPIOBJECT map = nullptr;
    auto recs = cards({{0, true}});
    ASSERT_EQ(qpiMapCreateAllObjects(&map, "m", nullptr, recs.data(), 1, nullptr, nullptr), 0);
    QPIOBJECT card = nullptr;
    ASSERT_EQ(qpiMapGetInputCardObject(map, 1, &card), 0);
    ASSERT_EQ(qpiObjectDestroy(map), 0);
    EXPECT_EQ(qpiObjectDestroy(map), QPI_E_ARG);  // second destroy
    QPIOBJECT adapter = nullptr;
    EXPECT_EQ(qpiCardGetAdapterObject(card, &adapter), QPI_E_ARG);  // went with its map
    // Readable memory that was never an object must be refused with an error code.
    int notAnObject[16] = {};
    EXPECT_EQ(qpiPropertySetInteger(notAnObject, 1, 0, 1), QPI_E_ARG);
    QPIOBJECT ev = qpiEventCreate(0, 0, 0, 0);
    ASSERT_EQ(qpiEventDestroy(ev), 0);
    EXPECT_EQ(qpiEventSet(ev), QPI_E_ARG);
    QPIOBJECT s = nullptr;
    qpiStreamCreate(&s);
    // This handle is alive but belongs to a stream, so the check has to cover the kind as well.
    EXPECT_EQ(qpiEventSet(s), QPI_E_ARG);  // wrong kind
    EXPECT_EQ(qpiEventDestroy(s), QPI_E_ARG);
    qpiObjectDestroy(s);
}

TEST(QpiStream, ReadWriteSeekSizeAndPages) {
    QPIOBJECT s = nullptr;
    ASSERT_EQ(qpiStreamCreate(&s), 0);
    ASSERT_EQ(qpiStreamWrite(s, "hello world", 11), 0);
    uint32_t size = 0, pos = 0, got = 0;
    qpiStreamGetSize(s, &size);
    EXPECT_EQ(size, 11u);
    // The last argument picks the origin: 0 is the start, 1 the current position and 2 the end.
    ASSERT_EQ(qpiStreamSeek(s, 6, 0), 0);
    char buf[32] = {};
    ASSERT_EQ(qpiStreamRead(s, buf, sizeof buf, &got), 0);
    // 32 bytes were asked for and five were left after position 6; a short read is not an error.
    EXPECT_EQ(got, 5u);
    EXPECT_STREQ(buf, "world");
    ASSERT_EQ(qpiStreamRead(s, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);  // at end
    // 11 - 5 = 6, the start of "world".
    ASSERT_EQ(qpiStreamSeek(s, -5, 2), 0);
    qpiStreamTell(s, &pos);
    EXPECT_EQ(pos, 6u);
    // 6 - 100 would lie before the start. The refused seek has to leave the position at 6, where
    // the page is written next.
    EXPECT_NE(qpiStreamSeek(s, -100, 1), 0);

    const char page[] = "PAGE";
    QPIOBJECT pg = nullptr;
    // The length 4 leaves out the terminator, so none gets into the stream.
    ASSERT_EQ(qpiStreamNewPageRef(s, &pg, page, 4), 0);
    ASSERT_EQ(qpiStreamWritePage(s, pg), 0);  // overwrites "worl"
    qpiStreamGetSize(s, &size);
    EXPECT_EQ(size, 11u);
    qpiStreamSeek(s, 0, 0);
    // A read adds no terminator, so the buffer is cleared before it is compared as a string.
    memset(buf, 0, sizeof buf);
    qpiStreamRead(s, buf, 11, &got);
    EXPECT_STREQ(buf, "hello PAGEd");

    // Writing past the end leaves a zeroed gap; truncation clamps the position.
    qpiStreamSeek(s, 13, 0);
    // The data ended at 11, so bytes 11 and 12 form the gap, Z lands at 13 and the size becomes
    // 14.
    qpiStreamWrite(s, "Z", 1);
    qpiStreamSeek(s, 11, 0);
    qpiStreamRead(s, buf, 3, &got);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 'Z');
    ASSERT_EQ(qpiStreamSetSize(s, 0), 0);
    qpiStreamTell(s, &pos);
    EXPECT_EQ(pos, 0u);
    qpiStreamGetSize(s, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qpiObjectDestroy(s), 0);
}

TEST(QpiStream, ToFileCreatesAndAppends) {
    char dir[] = "/tmp/qpistreamXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/backup.bin";
    QPIOBJECT s = nullptr;
    qpiStreamCreate(&s);
    qpiStreamWrite(s, "abc", 3);
    // The position stands at the end after the write, yet the whole stream goes to the file.
    ASSERT_EQ(qpiStreamToFile(s, path.c_str(), 0), 0);
    // A last argument of 1 appends, while 0 starts the file again; that is why the third call
    // brings six bytes back to three.
    ASSERT_EQ(qpiStreamToFile(s, path.c_str(), 1), 0);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "abcabc");
    ASSERT_EQ(qpiStreamToFile(s, path.c_str(), 0), 0);
    std::ifstream g(path);
    std::stringstream ss2;
    ss2 << g.rdbuf();
    EXPECT_EQ(ss2.str(), "abc");
    EXPECT_EQ(qpiStreamToFile(s, (std::string(dir) + "/no/such/dir/x").c_str(), 0), QPI_E_IO);
    qpiObjectDestroy(s);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(QpiTestLog, RecordsEventsAndPropertyWrites) {
    char dir[] = "/tmp/qpilogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/qpi.log";
    ASSERT_EQ(qpiTestSetLogFile(path.c_str()), 0);
    auto recs = cards({{0, true}});
    QPIOBJECT map = nullptr;
    ASSERT_EQ(qpiMapCreateAllObjects(&map, "m", nullptr, recs.data(), 1, nullptr, nullptr), 0);
    // Log lines name an object by its serial, which has to be read while the map still exists.
    uint32_t serial = qpiObjectSerial(map);
    qpiPropertySetInteger(map, 165, 0, 3);
    // The line end is logged as a backslash and an n, so one write stays one line.
    qpiPropertySetText(map, 167, 0, "trace\nfile", 0);
    qpiMapReportEvent(map, QPI_EVENT_BURST_END, 2, 1);
    // A null path stops the logging.
    qpiTestSetLogFile(nullptr);
    qpiPropertySetInteger(map, 166, 0, 2);  // no longer logged
    qpiObjectDestroy(map);

    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    std::string s = std::to_string(serial);
    // Two property writes and one event make three lines. Building the map while the log was on
    // added none, and neither did the write made after it was stopped.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "prop " + s + " 165 0 int 3");
    EXPECT_EQ(lines[1], "prop " + s + " 167 0 text trace\\nfile");
    EXPECT_EQ(lines[2], "event " + s + " 32 2 1");
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
