#define PCRE2_CODE_UNIT_WIDTH 8
#include "utils/regex.hpp"

#include <pcre2.h>

namespace palvren::util {

namespace {

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Length of the UTF-8 sequence at `pos`, 1 for a byte that starts none.
std::size_t utf8_length_at(std::string_view s, std::size_t pos) {
  auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (pos + n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::optional<std::string_view> Captures::group(std::size_t index) const {
  auto s = span(index);
  if (!s) return std::nullopt;
  return subject_.substr(s->first, s->second - s->first);
}

std::optional<Captures::Span> Captures::span(std::size_t index) const {
  if (index >= spans_.size()) return std::nullopt;
  return spans_[index];
}

tl::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_matches_newline) flags |= PCRE2_DOTALL;

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    return tl::make_unexpected(pcre2_error_text(error_code) + " at offset " + std::to_string(error_offset));
  }
  auto holder = std::make_shared<Code>();
  holder->code = code;
  // Without JIT support the interpreter runs; both give the same results.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  return Regex(std::move(holder), std::string(pattern), groups);
}

Regex::Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t groups)
    : code_(std::move(code)), pattern_(std::move(pattern)), group_count_(groups) {}

std::optional<Captures> Regex::match_at(std::string_view subject, std::size_t from, unsigned flags) const {
  if (from > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) return std::nullopt;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, flags,
                       data.get(), nullptr);
  // No match, and every matching failure (limits, resources), reads as no match.
  if (rc <= 0) return std::nullopt;

  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::optional<Captures::Span>> spans(group_count_ + 1);
  for (std::size_t i = 0; i < spans.size() && i < static_cast<std::size_t>(rc); ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    spans[i] = Captures::Span{ovector[2 * i], ovector[2 * i + 1]};
  }
  return Captures(subject, std::move(spans));
}

bool Regex::full_match(std::string_view subject) const {
  // The span is checked too: with invalid UTF-8 in the subject PCRE2 matches
  // valid stretches on their own, and an anchored match may start after one.
  auto m = match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  return m && m->start() == 0 && m->end() == subject.size();
}

bool Regex::is_match(std::string_view subject) const { return match_at(subject, 0, 0).has_value(); }

std::optional<Captures> Regex::search(std::string_view subject, std::size_t from) const {
  return match_at(subject, from, 0);
}

std::vector<Captures> Regex::find_all(std::string_view subject) const {
  std::vector<Captures> found;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // After an empty match, first look for a non-empty one at the same place
    // (as PCRE2's own global matching does), then move on by one character.
    std::optional<Captures> m =
        after_empty ? match_at(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : match_at(subject, pos, 0);
    if (m && after_empty && m->start() != pos) m.reset();
    if (!m) {
      if (!after_empty || pos >= subject.size()) break;
      pos += utf8_length_at(subject, pos);
      after_empty = false;
      continue;
    }
    after_empty = m->start() == m->end();
    pos = m->end();
    found.push_back(std::move(*m));
  }
  return found;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [replacement](const Captures&) { return std::string(replacement); });
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Captures&)>& replacer) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Captures& m : find_all(subject)) {
    out.append(subject.substr(copied, m.start() - copied));
    out.append(replacer(m));
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace palvren::util
