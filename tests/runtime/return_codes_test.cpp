// Map return codes: keys, texts and standing under the warning mask.
#include <gtest/gtest.h>

#include <string>

#include "rt_test_util.h"
#include "runtime/message_texts.h"
#include "runtime/return_codes.h"

namespace {

// Checks how numeric map results become resource keys, readable texts and a success or failure
// verdict. One table of codes and keys drives both the key lookup and the text lookup, whose
// expected text is fetched from the bundle by key, so the bundle must be open during those tests.
// A second table gives each warning its mask position and drives the IsSuccess tests, which look
// at the return value and at the code written back. The last test pins the byte layout of a
// record.
struct KeyCase {
    int code;
    const char *key;
};

// Several codes share a key: 50 gives the same key as 2, and numbers without a key of their own,
// such as 40 or 999, give MapUnknownError. A negative code is looked up by its magnitude, so -12
// gives the key of 12. The entries -32768 and 32767 are the limits of a signed 16-bit value.
const KeyCase kKeyTable[] = {
    {0, "MapCompleted"},          {1, "MapUserAborted"},         {2, "MapNoMemory"},
    {3, "MapOpenMapFailed"},      {4, "MapReadMapFailed"},       {5, "MapReadInputFailed"},
    {6, "MapBadMmh"},             {7, "MapBadCardNo"},           {8, "MapInputInvalid"},
    {9, "MapOpenOutputFailed"},   {10, "MapInternalError"},      {11, "MapBuildOutputFailed"},
    {12, "MapOpenInputFailed"},   {13, "MapOpenWorkFailed"},     {14, "MapOutputInvalid"},
    {15, "MapWrongCompiler"},     {16, "MapDiskWriteError"},     {17, "MapDiskReadError"},
    {18, "MapPageUseCtError"},    {19, "MapNoOptions"},          {20, "MapReopenFailed"},
    {21, "MapInputNoConsumed"},   {22, "MapPageSizeTooSmall"},   {23, "MapCantReuseWorkFile"},
    {24, "MapDatabaseError"},     {25, "MapFileAttributeError"}, {26, "MapOutputInErrorWarn"},
    {27, "MapOutContainsErrWarn"}, {28, "MapInContainsErrWarn"}, {29, "MapUnknownInOutWarn"},
    {30, "MapFailFunction"},      {31, "MapNeedJapanese"},       {32, "MapBadMih"},
    {33, "MapMihInUse"},          {34, "MapNeedMorePagesW"},     {35, "MapNeedMorePagesE"},
    {36, "MapOpenScratchFailed"}, {37, "MapUnknownError"},       {40, "MapUnknownError"},
    {48, "MapUnknownError"},      {49, "MapRunTooDeep"},         {50, "MapNoMemory"},
    {51, "MapCardOverrideBad"},
    {52, "MapIoInitFailure"},     {53, "MapOpenAuditFail"},      {54, "MapNoCmdLine"},
    {55, "MapRecursiveCmdFile"},  {56, "MapBadCmdLine"},         {57, "MapBadCmdLineW"},
    {58, "MapBadCmdLineB"},       {59, "MapBadCmdLineR"},        {60, "MapBadCmdLineA"},
    {61, "MapBadCmdLineP"},       {62, "MapBadCmdLineY"},        {63, "MapBadCmdLineT"},
    {64, "MapBadCmdLineG"},       {65, "MapBadCmdLineI"},        {66, "MapEchoSizeInvalid"},
    {67, "MapInputAdptInvalid"},  {68, "MapBadCmdLineO"},        {69, "MapOutputAdptInvalid"},
    {70, "MapCmdLineMemFail"},    {71, "MapBadCmdLineD"},        {72, "MapBadCmdLineF"},
    {73, "MapResourceMgrFail"},   {74, "MapBadCmdLineZ"},        {75, "MapInputAdptFail"},
    {76, "MapOutputAdptFail"},    {77, "MapInvalidMapName"},     {78, "MapUnknownError"},
    {100, "MapUnknownError"},     {999, "MapUnknownError"},      {1000, "MapIdle"},
    {1001, "MapRunning"},         {1002, "MapUnknownError"},     {-12, "MapOpenInputFailed"},
    {-1000, "MapIdle"},           {-32768, "MapUnknownError"},   {32767, "MapUnknownError"},
};

TEST(ReturnCodes, EveryCodeHasItsKey)
{
    for (const KeyCase &c : kKeyTable)
        EXPECT_STREQ(c.key, GetStatusKey(c.code)) << "code " << c.code;
}

TEST(ReturnCodes, StatusStringIsTheBundleTextOfTheKey)
{
    ASSERT_EQ(1, init_lumoICU());
    for (const KeyCase &c : kKeyTable) {
        char expected[200];
        GetIcuResourceString(c.key, expected, sizeof expected);
        // Without this check a missing text could leave both strings empty, and the comparison
        // below would still pass.
        EXPECT_GT(strlen(expected), 0u) << c.key << " has no text in the bundle";
        char got[200];
        EXPECT_EQ(1, GetStatusString(c.code, got, sizeof got));
        EXPECT_STREQ(expected, got) << "code " << c.code;
    }
    char small[6];
    // Filling with 'x' proves that the terminator in the last byte was written by the call.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(1, GetStatusString(0, small, sizeof small));
    EXPECT_EQ('\0', small[5]);
    EXPECT_LE(strlen(small), 5u);
    close_lumoICU();
}

TEST(ReturnCodes, ResourceTextsLeaveRoomForAppendedLineEnds)
{
    ASSERT_EQ(1, init_lumoICU());
    char full[200];
    GetStringFromResource(0, "MapOpenInputFailed", full, sizeof full);
    size_t len = strlen(full);
    ASSERT_GT(len, 4u);
    // A buffer exactly as large as the text: the text is cut so that "\n\n" still fits.
    std::vector<char> buf(len + 1);
    // For a text of 20 characters the buffer has 21 bytes: the call keeps 18, the two line ends
    // bring it back to 20, and the terminator takes the last byte.
    char *text = GetStringFromResource(0, "MapOpenInputFailed", buf.data(), (int)buf.size());
    EXPECT_EQ(buf.data(), text);
    EXPECT_EQ(len - 2, strlen(text));
    strcat(text, "\n\n");
    EXPECT_EQ(len, strlen(text));
    close_lumoICU();
}

// bit is a position in the low half of the mask; the same warning has a second bit 16 places
// higher. Code 34 with bit 7 therefore uses 0x80 and 0x800000.
struct WarningCase {
    int code;
    int bit;
};
const WarningCase kWarnings[] = {{14, 0}, {18, 1}, {21, 2}, {26, 3}, {27, 4}, {28, 5}, {29, 6}, {34, 7}};

TEST(ReturnCodes, WarningsUnderTheirMaskBits)
{
    for (const WarningCase &w : kWarnings) {
        // Starts at a value that no step expects, so the first check fails if the call writes
        // nothing.
        uint16_t reported = 1;
        EXPECT_EQ(1, IsSuccess(&reported, 0, w.code)) << w.code;
        EXPECT_EQ(w.code, reported);

        // The low bit turns the warning into a failure and reports the negated code in 16 bits: 14
        // becomes 65522.
        EXPECT_EQ(0, IsSuccess(&reported, 1u << w.bit, w.code)) << w.code;
        EXPECT_EQ((uint16_t)-w.code, reported);

        // The high bit alone silences the warning: success, with 0 reported.
        EXPECT_EQ(1, IsSuccess(&reported, 1u << (16 + w.bit), w.code)) << w.code;
        EXPECT_EQ(0, reported);

        // With both bits set the low one wins, so the result is a failure again.
        EXPECT_EQ(0, IsSuccess(&reported, (1u << w.bit) | (1u << (16 + w.bit)), w.code)) << w.code;
        EXPECT_EQ((uint16_t)-w.code, reported);

        // Another warning's bits change nothing.
        uint32_t others = 0x00FF00FFu & ~((1u << w.bit) | (1u << (16 + w.bit)));
        // For code 18 with bit 1 the mask is 0x00FD00FD: the other seven warnings' bits in both
        // halves.
        EXPECT_EQ(1, IsSuccess(&reported, others, w.code)) << w.code;
        EXPECT_EQ(w.code, reported);
    }
}

TEST(ReturnCodes, Code14UnderTheStatedMasks)
{
    // Literal masks check the bit positions independently of kWarnings and its shifts.
    uint16_t r = 0;
    EXPECT_EQ(1, IsSuccess(&r, 0, 14));
    EXPECT_EQ(14, r);
    EXPECT_EQ(0, IsSuccess(&r, 0x1, 14));
    EXPECT_EQ((uint16_t)-14, r);
    EXPECT_EQ(1, IsSuccess(&r, 0x10000, 14));
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, IsSuccess(&r, 0x10001, 14));
}

TEST(ReturnCodes, EveryOtherCodeFails)
{
    uint16_t r = 0;
    // Code 0 succeeds even with all mask bits set.
    EXPECT_EQ(1, IsSuccess(&r, 0xFFFFFFFFu, 0));
    EXPECT_EQ(0, r);
    for (int code = 1; code <= 200; ++code) {
        bool warning = false;
        for (const WarningCase &w : kWarnings)
            warning |= w.code == code;
        if (warning)
            continue;
        EXPECT_EQ(0, IsSuccess(&r, 0, code)) << code;
        // An ordinary failure reports the code itself, not its negative as a warning made into a
        // failure does.
        EXPECT_EQ(code, r);
        // The eight silencing bits work for warnings only; they must not hide a real failure.
        EXPECT_EQ(0, IsSuccess(&r, 0x00FF0000u, code)) << code;
    }
    EXPECT_EQ(0, IsSuccess(&r, 0, 35)); // "MapNeedMorePagesE"
    EXPECT_EQ(1, IsSuccess(&r, 0, 34)); // "MapNeedMorePagesW"
    EXPECT_EQ(0, IsSuccess(&r, 0, -14)); // taken as u16: not a warning
}

TEST(ReturnCodes, FunctionFailureRecordLayout)
{
    // Four 4-byte fields fill bytes 0 to 15 and wFlag takes 16 and 17, which leaves 34 of the 52
    // bytes from szName onward. Adding or reordering fields breaks these numbers.
    EXPECT_EQ(52u, sizeof(FunctionFailureRecord));
    EXPECT_EQ(0u, offsetof(FunctionFailureRecord, dwWatch));
    EXPECT_EQ(4u, offsetof(FunctionFailureRecord, dwRunInstance));
    EXPECT_EQ(8u, offsetof(FunctionFailureRecord, dwKind));
    EXPECT_EQ(12u, offsetof(FunctionFailureRecord, lRc));
    EXPECT_EQ(16u, offsetof(FunctionFailureRecord, wFlag));
    EXPECT_EQ(18u, offsetof(FunctionFailureRecord, szName));
}

} // namespace
