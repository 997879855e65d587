#pragma once
// Regular expressions on PCRE2 (the one regex engine of the code base).
//
// Patterns are compiled in UTF mode with Unicode properties, so \d, \w and
// \b follow Unicode; subjects that are not valid UTF-8 never fail a match,
// their invalid bytes simply match nothing. "$" matches only at the very end
// of the subject (not before a final newline) unless `multiline` is set. The
// JIT is used when the platform has it.
//
// A Regex is immutable after compile() and cheap to copy (copies share the
// compiled code); every matching call allocates its own match data, so one
// Regex may be used from any number of threads at once.
//
//   auto re = util::Regex::compile(R"((\d+)-(\d+))");
//   if (auto m = re->search("from 10-20")) m->group(2);   // "20"
//   re->replace_all("1-2 and 3-4", "*");                  // "* and *"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::util {

struct RegexOptions {
  bool case_insensitive = false;
  bool multiline = false;            // "^" and "$" also at line breaks
  bool dot_matches_newline = false;  // "." also matches "\n"
};

// One match: byte spans into the subject it was found in. The views returned
// by group() point into that subject, which must outlive them.
class Captures {
 public:
  using Span = std::pair<std::size_t, std::size_t>;  // [begin, end)

  Captures(std::string_view subject, std::vector<std::optional<Span>> spans)
      : subject_(subject), spans_(std::move(spans)) {}

  // Group 0 is the whole match; nullopt for a group that did not take part
  // (or does not exist).
  std::optional<std::string_view> group(std::size_t index) const;
  std::optional<Span> span(std::size_t index) const;
  std::string_view whole() const { return *group(0); }
  std::size_t start() const { return spans_[0]->first; }
  std::size_t end() const { return spans_[0]->second; }
  // Number of groups including group 0.
  std::size_t size() const { return spans_.size(); }

 private:
  std::string_view subject_;
  std::vector<std::optional<Span>> spans_;
};

class Regex {
 public:
  // The compile error text names the fault and its offset in the pattern.
  static tl::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});

  const std::string& pattern() const { return pattern_; }
  // Number of capturing groups (group 0 not counted).
  std::size_t group_count() const { return group_count_; }

  // The whole subject matches the pattern.
  bool full_match(std::string_view subject) const;
  // The pattern matches somewhere in the subject.
  bool is_match(std::string_view subject) const;
  // The first match starting at or after byte `from`.
  std::optional<Captures> search(std::string_view subject, std::size_t from = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<Captures> find_all(std::string_view subject) const;

  // Replaces every match with `replacement`, taken literally ("$1" is not
  // expanded).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Replaces every match with what `replacer` returns for it.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const Captures&)>& replacer) const;

 private:
  struct Code;
  Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t groups);
  std::optional<Captures> match_at(std::string_view subject, std::size_t from, unsigned flags) const;

  std::shared_ptr<const Code> code_;
  std::string pattern_;
  std::size_t group_count_ = 0;
};

}  // namespace palvren::util
