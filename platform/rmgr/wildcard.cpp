#include "platform/rmgr/wildcard.h"

#include <cctype>

namespace rmgr {

bool hasWildcard(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

bool matchPattern(std::string_view p, std::string_view n) {
  // Iterative matcher with one backtrack point for the last '*': linear in practice, no recursion.
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<std::string> wildText(std::string_view pattern, std::string_view name) {
  size_t first = pattern.find_first_of("*?");
  if (first == std::string_view::npos || !matchPattern(pattern, name)) return std::nullopt;
  size_t last = pattern.find_last_of("*?");
  size_t suffix = pattern.size() - last - 1;
  // Prefix and suffix are literal, so a match fixes them at both ends of the name.
  if (name.size() < first + suffix) return std::string();
  return std::string(name.substr(first, name.size() - first - suffix));
}

bool isTemporaryName(std::string_view name) {
  static constexpr std::string_view kTmp = ".tmp";
  if (name.size() < kTmp.size()) return false;
  std::string_view tail = name.substr(name.size() - kTmp.size());
  for (size_t i = 0; i < kTmp.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kTmp[i]) return false;
  return true;
}

}  // namespace rmgr
