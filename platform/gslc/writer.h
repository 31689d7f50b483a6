// Lays a parsed description out as the bytes of a compiled system file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gslc/description.h"

namespace gslc {

// Deliberate faults for files that a reader must refuse (names as on the command line).
enum class Corruption { Magic, Version, Count, Backward, Beyond, Truncate, TruncateHeader };

bool ParseCorruption(const std::string& name, Corruption& out);

struct WriteOptions {
  std::optional<uint16_t> forceVersion;  // every section gets this version
  std::vector<Corruption> corruptions;
  std::optional<int64_t> truncate;       // >= 0: cut to that size; < 0: drop that many bytes at the end
};

// Gives false with a reason in *error when the description does not fit the chosen version.
bool WriteFile(const Description& d, const WriteOptions& opt, std::vector<uint8_t>& out, std::string* error);

}  // namespace gslc
