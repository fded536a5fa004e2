// Reading a web page as text: the reader service (markdown of the rendered page), and the
// fallback chain when it gives little or fails: the reader without selector and key, Google's web
// cache, and a direct fetch of the page with its navigation, ads and scripts removed.
//
// Core loop only (the extractors are pure and may run anywhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "tools/web_http.h"

namespace veltra::tools {

struct ReadResult {
  std::string url;
  std::string title;
  std::string content;
  std::int64_t wordCount = 0;
  std::string source;  // "jina_reader", "jina_reader_free", "google_webcache", "direct_fetch"
};

// A result must have more than this many words to be accepted without falling back.
inline constexpr std::int64_t kMinReadWords = 50;

// White-space separated words.
std::int64_t countWords(std::string_view text);

// The reader service. Nothing for a body under 100 characters; throws "Rate limited - try again
// later" on 429, "HTTP {status}" on other failures, base::Error for a selector with line breaks.
base::Task<std::optional<ReadResult>> readWithJina(std::string url, std::string selector,
                                                   std::string apiKey, WebCall call);

// The reader without selector and key, the web cache, the direct fetch: the first with more than
// 50 words. Failures are logged; the call's abort is thrown.
base::Task<std::optional<ReadResult>> readWithFallbacks(std::string url, WebCall call);

// Extractors of the fallbacks (pure): nothing when the page holds too little text.
std::optional<ReadResult> extractWebCachePage(const std::string& html, const std::string& url);
std::optional<ReadResult> extractDirectPage(const std::string& html, const std::string& url);

}  // namespace veltra::tools
