/*
 * Orders two version strings by cutting each into runs of digits and runs of other characters,
 * then comparing the runs pairwise until one pair differs. If the shared runs all match, the
 * leftover runs of the longer version decide. The parts are views into the caller's strings, so
 * they are valid only while those strings live, which one call of compareVersions guarantees.
 */
#include "platform/updates/version_compare.h"

#include <vector>

namespace pindrel::platform::updates {
namespace {

struct Part {
  bool numeric;
  std::string_view text;  // digits without leading zeros, or the letters
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSeparator(char c) { return c == '.' || c == '-' || c == '+' || c == '_' || c == ' '; }

std::vector<Part> partsOf(std::string_view version) {
  std::vector<Part> parts;
  std::size_t i = 0;
  while (i < version.size()) {
    if (isSeparator(version[i])) {
      ++i;
      continue;
    }
    const bool numeric = isDigit(version[i]);
    std::size_t end = i;
    while (end < version.size() && !isSeparator(version[end]) && isDigit(version[end]) == numeric) {
      ++end;
    }
    std::string_view text = version.substr(i, end - i);
    // One digit is always kept, so "00" becomes "0", the form compareTail tests for.
    if (numeric) {
      while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    }
    parts.push_back({numeric, text});
    i = end;
  }
  return parts;
}

int sign(int value) { return (value > 0) - (value < 0); }

int compareParts(const Part& a, const Part& b) {
  if (a.numeric != b.numeric) return a.numeric ? 1 : -1;
  // Without leading zeros, the number with more digits is the larger: "10" beats "9" by length.
  // Nothing is converted to an integer, so a very long number cannot overflow.
  if (a.numeric && a.text.size() != b.text.size()) return a.text.size() > b.text.size() ? 1 : -1;
  return sign(a.text.compare(b.text));
}

// What the rest of the longer version says about it, past the end of the shorter one.
int compareTail(const std::vector<Part>& longer, std::size_t from) {
  // Zeros decide nothing yet: for "1.0.0b1" against "1.0" the loop passes the extra 0, then meets
  // "b" and returns -1.
  for (std::size_t i = from; i < longer.size(); ++i) {
    if (!longer[i].numeric) return -1;
    if (longer[i].text != "0") return 1;
  }
  return 0;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<Part> left = partsOf(a);
  const std::vector<Part> right = partsOf(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compareParts(left[i], right[i]); order != 0) return order;
  }
  if (left.size() > common) return compareTail(left, common);
  if (right.size() > common) return -compareTail(right, common);
  return 0;
}

}  // namespace pindrel::platform::updates
