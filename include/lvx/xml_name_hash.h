/* The name hash that matches XML names against a type tree: over the units of a text, h starts
 * as the first unit and becomes h * 38 + (h >> 24) + c for each further unit c, in wrapping 32-bit
 * unsigned arithmetic with the shift done on the signed value (sign-propagating). The result is
 * the absolute value by two's-complement negation (0x80000000 stays). 8-bit texts count each byte
 * as a signed value, 16-bit texts each unit unsigned. A null or empty text gives 0; the two-part
 * form runs over the name and then the namespace, and gives 0 for an empty name.
 * The compiler of type trees stores this hash in a type's byte form; the XML module computes it
 * for every name it reads, so both must use this one definition. */
#ifndef LVX_XML_NAME_HASH_H
#define LVX_XML_NAME_HASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t lvx_hash_step(uint32_t h, uint32_t unit) {
  return h * 38u + (uint32_t)((int32_t)h >> 24) + unit;
}

static inline uint32_t lvx_hash_abs(uint32_t h) { return (int32_t)h < 0 ? 0u - h : h; }

/* Runs over an 8-bit text, continuing from h (started when *started is set). */
static inline uint32_t lvx_hash_run8(uint32_t h, int* started, const char* s) {
  if (!s) return h;
  for (; *s; ++s) {
    uint32_t c = (uint32_t)(int32_t)(signed char)*s;
    h = *started ? lvx_hash_step(h, c) : c;
    *started = 1;
  }
  return h;
}

static inline uint32_t lvx_hash_run16(uint32_t h, int* started, const uint16_t* s) {
  if (!s) return h;
  for (; *s; ++s) {
    h = *started ? lvx_hash_step(h, *s) : (uint32_t)*s;
    *started = 1;
  }
  return h;
}

static inline uint32_t lvx_xml_hash8(const char* name, const char* ns) {
  if (!name || !*name) return 0;
  int started = 0;
  uint32_t h = lvx_hash_run8(0, &started, name);
  return lvx_hash_abs(lvx_hash_run8(h, &started, ns));
}

static inline uint32_t lvx_xml_hash16(const uint16_t* name, const uint16_t* ns) {
  if (!name || !*name) return 0;
  int started = 0;
  uint32_t h = lvx_hash_run16(0, &started, name);
  return lvx_hash_abs(lvx_hash_run16(h, &started, ns));
}

#ifdef __cplusplus
}
#endif

#endif
