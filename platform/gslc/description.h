// The readable description of a system file that gslc compiles (language: README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gslc/gsl_format.h"

namespace gslc {

// A byte patch on one record as it stands in the file (after the fields are laid out).
struct RawPatch {
  int line = 0;
  size_t offset = 0;
  unsigned width = 0;        // 1, 2 or 4 for numbers; 0 for text
  uint32_t value = 0;
  std::string text;          // text patches: written NUL-padded into fieldLen bytes
  size_t fieldLen = 0;
};

struct CardModel {
  int line = 0;
  std::vector<RawPatch> raw;
};

struct WatchModel {
  int line = 0;
  gsl::Watch w;              // decoded fields; eo in version-25 positions; cards in w.inputs/outputs
  std::vector<RawPatch> eventRaw;
  std::vector<CardModel> inputs, outputs;  // parallel to w.inputs / w.outputs
};

struct SectionModel {
  int line = 0;
  std::string name;
  std::optional<uint16_t> version;
  std::optional<uint32_t> watchCount;   // header word override
  std::optional<uint32_t> nextOffset;   // header word override
  std::optional<std::string> magic;     // header magic override (16 bytes, NUL-padded)
  std::vector<RawPatch> headerRaw;
  std::vector<WatchModel> watches;
};

struct Description {
  std::optional<uint16_t> version;      // file-wide default
  std::vector<SectionModel> sections;
};

// Parses a description; on failure gives false and "LINE: message" in *error.
bool ParseDescription(const std::string& text, Description& out, std::string* error);

}  // namespace gslc
