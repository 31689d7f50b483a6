// Fixed-width fields of the status, monitor and control services' wire records: integers go out in
// network byte order, texts into zeroed fixed fields.
#pragma once

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace wire {

inline void putU32(uint8_t *at, uint32_t v) {
    uint32_t n = htonl(v);
    memcpy(at, &n, 4);
}

inline void putU16(uint8_t *at, uint16_t v) {
    uint16_t n = htons(v);
    memcpy(at, &n, 2);
}

inline uint32_t getU32(const uint8_t *at) {
    uint32_t n;
    memcpy(&n, at, 4);
    return ntohl(n);
}

inline uint16_t getU16(const uint8_t *at) {
    uint16_t n;
    memcpy(&n, at, 2);
    return ntohs(n);
}

// Copies at most field - 1 characters of text, so that the zeroed field stays terminated.
inline void putText(uint8_t *at, size_t field, const char *text, size_t textField) {
    size_t n = strnlen(text, textField);
    if (n > field - 1) n = field - 1;
    memcpy(at, text, n);
}

} // namespace wire
