#include "corvane/app/text_cut.hpp"

#include <cstddef>

#include "platform/text/one_line.hpp"

namespace corvane::app {

namespace {

// An extension longer than this is no extension but part of the name.
constexpr std::size_t kLongestExtension = 16;  // ".mobileprovision"

// Where the part a cut keeps starts in `text`; 0 for none.
std::size_t kept_from(std::string_view text, TextCut cut) {
  switch (cut) {
    case TextCut::End:
      return 0;
    case TextCut::TeamLabel: {
      // " (TEAMID)" with the blanks before it, as the labels write it.
      if (text.empty() || text.back() != ')') return 0;
      std::size_t open = text.rfind(" (");
      if (open == std::string_view::npos) return 0;
      while (open > 0 && text[open - 1] == ' ') --open;
      return open;
    }
    case TextCut::FileName: {
      const std::size_t dot = text.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || text.size() - dot > kLongestExtension) return 0;
      return dot;
    }
    case TextCut::AppleId: {
      const std::size_t at = text.rfind('@');
      return at == std::string_view::npos ? 0 : at;
    }
  }
  return 0;
}

}  // namespace

std::string cut_to_width(std::string_view text, TextCut cut, float max_width,
                         const std::function<float(std::string_view)>& width_of) {
  // Control characters become one U+FFFD each and no character the kinds look for is
  // one, so the clean text has its kept part where the original has it.
  const std::string clean = platform::text::without_controls(text);
  return platform::text::one_line_keeping_tail(clean, kept_from(clean, cut), cut == TextCut::FileName, max_width,
                                               width_of);
}

}  // namespace corvane::app
