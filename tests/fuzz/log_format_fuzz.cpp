// Fuzz target: trace-message lines and report-log sections built from hostile texts and numbers.
// Input: report-log options, a NUL, then operations (one selector byte, then its arguments).
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/report_log.h"
#include "core/trace_log.h"
#include "runtime/env_settings.h"
#include "tests/fuzz/fuzz_support.h"

using lvxfuzz::TakeText;
using lvxfuzz::TakeU16;
using lvxfuzz::TakeU32;

// Each iteration sets up the report log from the leading options, runs the operations inside one
// section, then measures the file that section produced. Settings touched on the way are cleared
// at the end, so that an input behaves the same alone or after others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lvxfuzz::OpenTraceLog();
    const std::string &home = lvxfuzz::Home();
    static const std::string report = home + "/report.txt";
    snprintf(gszGalvHomeDir, sizeof gszGalvHomeDir, "%s", home.c_str());

    size_t pos = 0;
    std::string options = TakeText(data, size, &pos);
    LLogInit(options.c_str(), 1);
    // Wherever the options put the file, the section goes to our scratch file.
    snprintf(szLLogLoc, sizeof szLLogLoc, "%s", report.c_str());
    // Emptying the file lets the size check at the end measure this iteration's section alone.
    if (truncate(report.c_str(), 0) != 0) { /* first run: not there yet */ }

    LLogBeginSection();
    // At most 64 operations run, which bounds the time one input can take. Arguments missing at
    // the end of the input come out as zeros or empty texts.
    for (int ops = 0; pos < size && ops < 64; ++ops) {
        uint8_t op = data[pos++];
        // The remainder picks the operation, while case 0 also reads the top two bits of the same
        // byte. For example 0x90 is 144, a multiple of 18, so it selects case 0 with a null detail
        // and a real source; 0xD8 (216) selects it with both null.
        switch (op % 18) {
        case 0: {
            int id = (int)TakeU32(data, size, &pos);
            int instance = (int)TakeU32(data, size, &pos);
            int line = (int)TakeU32(data, size, &pos);
            std::string detail = TakeText(data, size, &pos);
            std::string source = TakeText(data, size, &pos);
            // Both texts are taken from the input even when null is passed in their place, so the
            // operations that follow start at the same byte either way.
            CVLogMsg(id, op & 0x80 ? nullptr : detail.c_str(), instance, op & 0x40 ? nullptr : source.c_str(), line);
            break;
        }
        case 1: ReportError(TakeText(data, size, &pos).c_str()); break;
        case 2: {
            std::string what = TakeText(data, size, &pos);
            std::string value = TakeText(data, size, &pos);
            ReportRefusedValue(what.c_str(), value.c_str());
            break;
        }
        case 3: LLogAppend(TakeText(data, size, &pos).c_str()); break;
        // The text goes in as an argument, not as the format, so percent signs in it are plain
        // characters.
        case 4: LLogAppendf("%s", TakeText(data, size, &pos).c_str()); break;
        case 5: {
            char out[16];
            LLogGetSeconds((int32_t)TakeU32(data, size, &pos), out);
            LLogAppend(out);
            break;
        }
        case 6: {
            std::string path = TakeText(data, size, &pos);
            // Just enough for the path and its terminator: a result longer than the path itself
            // would overrun the heap block, where a sanitizer can see it.
            std::vector<char> out(path.size() + 1);
            GetDirectoryFromPath(path.c_str(), out.data());
            LLogAppend(out.data());
            break;
        }
        case 7: {
            char out[40];
            LLogGetDataType(out, TakeU16(data, size, &pos));
            LLogAppend(out);
            break;
        }
        case 8: {
            uint16_t code = TakeU16(data, size, &pos);
            // The room runs from 1 to 300 bytes: a value of 299 gives 300, and 300 wraps round to
            // 1. A room of 1 holds nothing but the terminator.
            int room = 1 + (int)(TakeU16(data, size, &pos) % 300);
            std::vector<char> out((size_t)room);
            LLogReturnMsg(code, out.data(), room);
            // Ends the text inside the buffer whatever the call left in the last byte, since
            // LLogAppend is given no length.
            out[(size_t)room - 1] = '\0';
            LLogAppend(out.data());
            break;
        }
        case 9: {
            char out[LLOG_KEY_TEXT_SIZE];
            GetWarningType(out, TakeU16(data, size, &pos));
            LLogAppend(out);
            break;
        }
        case 10: {
            uint32_t watch = TakeU32(data, size, &pos);
            uint16_t kind = TakeU16(data, size, &pos);
            ReportUnknownPathWarning(TakeText(data, size, &pos).c_str(), watch, kind);
            break;
        }
        case 11: {
            uint16_t kind = TakeU16(data, size, &pos);
            LLogAddErrorToStartup(TakeText(data, size, &pos).c_str(), kind);
            break;
        }
        case 12: LLogAppendSeparator(); break;
        case 13: {
            // One text many times over: a section that outgrows the buffer is cut at its end.
            unsigned times = TakeU16(data, size, &pos) % 24;
            std::string piece = TakeText(data, size, &pos);
            // An empty piece would never make the text grow, and the loop below would not end.
            if (piece.empty()) piece.push_back('x');
            std::string text;
            while (text.size() < 65536) text.append(piece);
            // Up to 23 appends of at least 65536 bytes each, so about 1.5 million bytes or more at
            // the top of the range.
            for (unsigned i = 0; i < times; ++i) LLogAppend(text.c_str());
            break;
        }
        case 14: {
            // A braced list is evaluated left to right, so the three values take their bytes in
            // order.
            uint16_t flags[3] = {TakeU16(data, size, &pos), TakeU16(data, size, &pos), TakeU16(data, size, &pos)};
            GetLogMessageOffset((int)TakeU32(data, size, &pos), flags);
            break;
        }
        case 15: {
            uint16_t was[3], now[3];
            // The old flags come first in the input, then the new ones, six bytes each.
            for (auto &w : was) w = TakeU16(data, size, &pos);
            for (auto &n : now) n = TakeU16(data, size, &pos);
            LogLoggingFlags(was, now);
            break;
        }
        case 16: {
            char out[LLOG_KEY_TEXT_SIZE];
            LLogAppend(LLogGetKeyText(TakeText(data, size, &pos).c_str(), out));
            break;
        }
        case 17: {
            // Keys of the sections with the arguments their texts take.
            char type[LLOG_KEY_TEXT_SIZE];
            GetWarningType(type, TakeU16(data, size, &pos));
            LLogAppendKey("LnchLogUnknownPath", (int)(TakeU16(data, size, &pos) % 4), (int)TakeU32(data, size, &pos), type);
            break;
        }
        }
    }
    // The section has to be ended before the file is measured.
    LLogEndSection();
    // A section that outgrows the buffer is cut, never written past it.
    struct stat st;
    // If no file exists, stat fails and the check is skipped. The largest size accepted is one
    // byte less than the buffer.
    if (stat(report.c_str(), &st) == 0 && st.st_size > LLOG_BUF_SIZE - 1) {
        fprintf(stderr, "section of %lld bytes written\n", (long long)st.st_size);
        abort();
    }

    // The type and location are reset as well as the buffer freed, so that the next input's
    // options do not start from this one's.
    LLogFree();
    wLLogType = 0;
    szLLogLoc[0] = '\0';
    lvxfuzz::RecycleTraceLog();
    return 0;
}
