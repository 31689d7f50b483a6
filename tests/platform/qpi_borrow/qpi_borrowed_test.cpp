// Maps that reference their caller's card records and options instead of copying them.
#include "platform/qpi/qpi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kCard = 8072;

// Two input cards and one output card: wCardNo at 0, wCardType at 2, bit 0 of byte 4 = input.
std::vector<uint8_t> records() {
    // Zero-filled, so every byte not set below compares equal between two calls; the tests rely on
    // that to rebuild the expected contents.
    std::vector<uint8_t> v(3 * kCard, 0);
    const uint16_t types[3] = {101, 102, 103};
    for (uint16_t i = 0; i < 3; ++i) {
        uint8_t* r = v.data() + i * kCard;
        uint16_t no = i + 1;
        memcpy(r, &no, 2);
        memcpy(r + 2, &types[i], 2);
        // Cards 1 and 2 become inputs, card 3 the output.
        r[4] = i < 2 ? 1 : 0;
    }
    return v;
}

// Goes from the card to its adapter and reads the type property there. The kind starts at -1, so a
// failed read cannot pass for type 0.
int32_t adapterKind(QPIOBJECT card) {
    QPIOBJECT adapter = nullptr;
    EXPECT_EQ(qpiCardGetAdapterObject(card, &adapter), 0);
    int32_t kind = -1;
    EXPECT_EQ(qpiPropertyGetInteger(adapter, QPI_PROP_ADAPTER_TYPE, 0, &kind), 0);
    return kind;
}

TEST(QpiBorrowedMap, ReadsTheCallersArraysInPlace) {
    std::vector<uint8_t> recs = records();
    std::vector<uint8_t> opts(1224, 9);
    int status = 0;
    QPIOBJECT map = nullptr;
    ASSERT_EQ(qpiMapCreateAllObjectsBorrowed(&map, "/m.qmc", opts.data(), recs.data(), 3, nullptr, &status), 0);

    const void* cards = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(qpiMapGetCardInfos(map, &cards, &n), 0);
    // Compares addresses, not contents: equal bytes in another place would mean that a copy was
    // made.
    EXPECT_EQ(cards, recs.data());
    EXPECT_EQ(n, 3u);
    const void* eo = nullptr;
    ASSERT_EQ(qpiMapGetExeOpts(map, &eo), 0);
    EXPECT_EQ(eo, opts.data());

    // Cards split by direction as with the copying form; each record is the caller's.
    QPIOBJECT in2 = nullptr, out1 = nullptr;
    ASSERT_EQ(qpiMapGetInputCardObject(map, 2, &in2), 0);
    ASSERT_EQ(qpiMapGetOutputCardObject(map, 1, &out1), 0);
    // Cards are numbered within their direction. There is one output card, so output 2 does not
    // exist although the map has three cards.
    EXPECT_NE(qpiMapGetOutputCardObject(map, 2, &out1), 0);
    const void* rec = nullptr;
    uint32_t index = 0;
    ASSERT_EQ(qpiCardGetCardInfo(in2, &rec, &index), 0);
    EXPECT_EQ(rec, recs.data() + kCard);
    // The index counts from 0 over all records, so the second input is at 1, the same step that
    // gives the address recs.data() + kCard.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(adapterKind(in2), 102);

    // A later change by the caller shows through.
    recs[kCard + 100] = 'x';
    // The pointer was fetched before the change, so the new byte is seen without asking the map
    // again.
    EXPECT_EQ(static_cast<const uint8_t*>(rec)[100], 'x');
    EXPECT_EQ(qpiObjectDestroy(map), 0);
}

TEST(QpiBorrowedMap, UpdateTakesOwnCopyAndLeavesCallersArray) {
    std::vector<uint8_t> recs = records();
    // A separate copy of the bytes, to prove later that the update did not write through the
    // borrowed pointer.
    const std::vector<uint8_t> before = recs;
    QPIOBJECT map = nullptr;
    ASSERT_EQ(qpiMapCreateAllObjectsBorrowed(&map, "/m.qmc", nullptr, recs.data(), 3, nullptr, nullptr), 0);
    // Starts out non-null, so the null found below must have been written by the call.
    const void* eo = &eo;
    ASSERT_EQ(qpiMapGetExeOpts(map, &eo), 0);
    EXPECT_EQ(eo, nullptr);

    std::vector<uint8_t> next = records();
    const uint16_t kind = 205;
    // Offset kCard + 2 is the type field of the second record: input 2 goes from 102 to 205.
    memcpy(next.data() + kCard + 2, &kind, 2);
    ASSERT_EQ(qpiMapUpdateCardInfos(map, next.data()), 0);
    EXPECT_EQ(recs, before);

    const void* cards = nullptr;
    ASSERT_EQ(qpiMapGetCardInfos(map, &cards, nullptr), 0);
    EXPECT_NE(cards, recs.data());
    // The map must hold neither array after an update: the caller's stays as it was, and the new
    // one is only a source to copy from.
    EXPECT_NE(cards, next.data());
    EXPECT_EQ(memcmp(cards, next.data(), next.size()), 0);
    QPIOBJECT in2 = nullptr;
    ASSERT_EQ(qpiMapGetInputCardObject(map, 2, &in2), 0);
    // The adapter reports the new type too, so the update reaches the card objects and not just
    // the record bytes.
    EXPECT_EQ(adapterKind(in2), 205);

    // Updating from the map's own records keeps them.
    ASSERT_EQ(qpiMapUpdateCardInfos(map, cards), 0);
    // Source and destination are the same memory in this update. The address and the contents must
    // both survive it.
    const void* again = nullptr;
    ASSERT_EQ(qpiMapGetCardInfos(map, &again, nullptr), 0);
    EXPECT_EQ(again, cards);
    EXPECT_EQ(memcmp(again, next.data(), next.size()), 0);
    EXPECT_EQ(qpiObjectDestroy(map), 0);
}

TEST(QpiBorrowedMap, CopyingFormStillCopies) {
    std::vector<uint8_t> recs = records();
    std::vector<uint8_t> opts(1224, 3);
    QPIOBJECT map = nullptr;
    ASSERT_EQ(qpiMapCreateAllObjects(&map, "/m.qmc", opts.data(), recs.data(), 3, nullptr, nullptr), 0);
    // Overwrites the sources in place after creation; a map that had kept the pointers would now
    // show 0xEE.
    recs.assign(recs.size(), 0xEE);
    opts.assign(opts.size(), 0xEE);
    const void* cards = nullptr;
    const void* eo = nullptr;
    ASSERT_EQ(qpiMapGetCardInfos(map, &cards, nullptr), 0);
    ASSERT_EQ(qpiMapGetExeOpts(map, &eo), 0);
    // A fresh call of records() yields the original bytes again, since recs itself has been
    // overwritten.
    EXPECT_EQ(memcmp(cards, records().data(), 3 * kCard), 0);
    // The last of the 1224 option bytes, so a copy that stopped short would be noticed.
    EXPECT_EQ(static_cast<const uint8_t*>(eo)[1223], 3);
    EXPECT_EQ(qpiObjectDestroy(map), 0);
}

TEST(QpiBorrowedMap, BadArgumentsAndNoCards) {
    QPIOBJECT map = nullptr;
    EXPECT_EQ(qpiMapCreateAllObjectsBorrowed(nullptr, "/m", nullptr, nullptr, 0, nullptr, nullptr), QPI_E_ARG);
    // A count of 2 without records is refused and leaves the map pointer null, while a count of 0
    // without records gives a valid, empty map.
    EXPECT_EQ(qpiMapCreateAllObjectsBorrowed(&map, "/m", nullptr, nullptr, 2, nullptr, nullptr), QPI_E_ARG);
    EXPECT_EQ(map, nullptr);
    ASSERT_EQ(qpiMapCreateAllObjectsBorrowed(&map, "/m", nullptr, nullptr, 0, nullptr, nullptr), 0);
    // Both outputs start with values the call must replace: a non-null pointer and a count of 7.
    const void* cards = &cards;
    uint32_t n = 7;
    ASSERT_EQ(qpiMapGetCardInfos(map, &cards, &n), 0);
    EXPECT_EQ(cards, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qpiMapUpdateCardInfos(map, nullptr), 0);
    EXPECT_EQ(qpiObjectDestroy(map), 0);
}

}  // namespace
