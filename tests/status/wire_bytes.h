// Byte strings of the services' wire records, built and read in network byte order by the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "status/wire_fields.h"

namespace stattest {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v) {
    uint8_t field[4];
    wire::putU32(field, v);
    b.insert(b.end(), field, field + 4);
}

inline void put16(Bytes &b, uint16_t v) {
    uint8_t field[2];
    wire::putU16(field, v);
    b.insert(b.end(), field, field + 2);
}

inline uint32_t get32(const Bytes &b, size_t at) { return wire::getU32(b.data() + at); }
inline uint16_t get16(const Bytes &b, size_t at) { return wire::getU16(b.data() + at); }

} // namespace stattest
