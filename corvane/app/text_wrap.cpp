#include "corvane/app/text_wrap.hpp"

#include <algorithm>
#include <utility>

namespace corvane::app {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The longest start of `word` (at least one code point) within `max_width`.
std::size_t fitting_prefix(std::string_view word, float max_width,
                           const std::function<float(std::string_view)>& width_of) {
  std::size_t fits = std::min(sequence_length(static_cast<unsigned char>(word[0])), word.size());
  for (std::size_t next = fits; next < word.size();) {
    next = std::min(next + sequence_length(static_cast<unsigned char>(word[next])), word.size());
    if (width_of(word.substr(0, next)) > max_width) break;
    fits = next;
  }
  return fits;
}

// Where the next break may come in `text` from `from`: after the run of blanks that ends a
// word, or right after a hyphen with a letter on each side. Returns the end of the word
// (blanks excluded) and where the next one starts.
std::pair<std::size_t, std::size_t> next_word(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && !is_blank(text[i]) && text[i] != '\n') {
    if (text[i] == '-' && i > from && is_letter(text[i - 1]) && i + 1 < text.size() && is_letter(text[i + 1])) {
      return {i + 1, i + 1};
    }
    ++i;
  }
  std::size_t next = i;
  while (next < text.size() && is_blank(text[next])) ++next;
  return {i, next};
}

// One paragraph (no line feeds) broken into lines.
void wrap_paragraph(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of,
                    std::vector<std::string_view>& lines) {
  std::size_t line_start = 0;
  while (line_start < text.size() && is_blank(text[line_start])) ++line_start;
  if (line_start >= text.size()) {
    lines.push_back(text.substr(0, 0));
    return;
  }
  while (line_start < text.size()) {
    std::size_t line_end = line_start;  // end of the last word that fits
    std::size_t resume = line_start;
    for (std::size_t at = line_start; at < text.size();) {
      const auto [word_end, next] = next_word(text, at);
      if (line_end != line_start && width_of(text.substr(line_start, word_end - line_start)) > max_width) break;
      if (line_end == line_start && width_of(text.substr(line_start, word_end - line_start)) > max_width) {
        // One word wider than the line: as much of it as fits.
        line_end = line_start + fitting_prefix(text.substr(line_start, word_end - line_start), max_width, width_of);
        resume = line_end;
        break;
      }
      line_end = word_end;
      resume = next;
      at = next;
    }
    lines.push_back(text.substr(line_start, line_end - line_start));
    line_start = resume;
  }
}

}  // namespace

std::vector<std::string_view> wrap_lines(std::string_view text, float max_width,
                                         const std::function<float(std::string_view)>& width_of) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    wrap_paragraph(text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start),
                   max_width, width_of, lines);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

}  // namespace corvane::app
