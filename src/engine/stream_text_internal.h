// Search helpers shared by the stream text functions and the stream processor (not a public
// interface of the engine). All linear-time, so outside text cannot make them quadratic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::engine::detail {

// Byte offset of the first occurrence of `needle` at or after `from`, comparing ASCII letters
// without case (what a JavaScript /i pattern does for ASCII literals); npos when absent.
std::size_t findAsciiNoCase(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Knuth-Morris-Pratt search over any sequence of code units. Overlapping hits are all visited
// (the next search resumes one unit after the previous hit), which is what counting occurrences
// with repeated indexOf(pattern, hit + 1) does.
template <class CharT>
class KmpMatcher {
 public:
  explicit KmpMatcher(std::basic_string_view<CharT> pattern) : p_(pattern), fail_(pattern.size()) {
    std::size_t k = 0;
    for (std::size_t i = 1; i < p_.size(); ++i) {
      while (k > 0 && p_[i] != p_[k]) k = fail_[k - 1];
      if (p_[i] == p_[k]) ++k;
      fail_[i] = k;
    }
  }

  // Calls onHit(position) for each occurrence until it returns false. An empty pattern has no
  // hits.
  template <class F>
  void forEach(std::basic_string_view<CharT> text, F&& onHit) const {
    if (p_.empty()) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      while (k > 0 && text[i] != p_[k]) k = fail_[k - 1];
      if (text[i] == p_[k]) ++k;
      if (k == p_.size()) {
        if (!onHit(i + 1 - k)) return;
        k = fail_[k - 1];
      }
    }
  }

  std::size_t find(std::basic_string_view<CharT> text) const {
    std::size_t at = std::basic_string_view<CharT>::npos;
    forEach(text, [&](std::size_t pos) {
      at = pos;
      return false;
    });
    return at;
  }

  // Longest k such that the last k units of `text` equal the first k units of the pattern.
  std::size_t longestSuffixOverlap(std::basic_string_view<CharT> text) const {
    if (p_.empty()) return 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (k == p_.size()) k = fail_[k - 1];
      while (k > 0 && text[i] != p_[k]) k = fail_[k - 1];
      if (text[i] == p_[k]) ++k;
    }
    return k;
  }

 private:
  std::basic_string_view<CharT> p_;
  std::vector<std::size_t> fail_;
};

template <class CharT>
bool containsLinear(std::basic_string_view<CharT> hay, std::basic_string_view<CharT> needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  return KmpMatcher<CharT>(needle).find(hay) != std::basic_string_view<CharT>::npos;
}

}  // namespace veltra::engine::detail
