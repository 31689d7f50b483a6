// Trigger name patterns: '*' matches any run of characters (also none), '?' exactly one.
#ifndef LVX_PLATFORM_RMGR_WILDCARD_H
#define LVX_PLATFORM_RMGR_WILDCARD_H

#include <optional>
#include <string>
#include <string_view>

namespace rmgr {

bool hasWildcard(std::string_view pattern);
bool matchPattern(std::string_view pattern, std::string_view name);
// The part of a matching name covered by the pattern's span from its first to its last wildcard;
// nullopt when the pattern has no wildcard or the name does not match.
std::optional<std::string> wildText(std::string_view pattern, std::string_view name);
// A name the trigger table never reports: one ending in ".tmp" (any case).
bool isTemporaryName(std::string_view name);

}  // namespace rmgr

#endif
