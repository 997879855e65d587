/*
 * Compiles a glob into a flat list of tokens and matches text against it without backtracking.
 * compile() does all the syntax checking, so matching has no error path. matches() passes a row of
 * reachable text positions through the tokens one by one, which bounds the work by token count
 * times text length however many stars there are. It expands stars itself and asks
 * single_matches() about tokens that consume one byte.
 */
#include "definition/glob.hpp"

#include <fmt/format.h>

namespace palvren::definition {

tl::expected<Glob, std::string> Glob::compile(std::string_view pattern, GlobOptions options) {
  Glob glob;
  glob.source_ = std::string(pattern);
  glob.options_ = options;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*') {
      std::size_t run = 0;
      while (i < pattern.size() && pattern[i] == '*') ++run, ++i;
      // Longer runs count as "**" too, so "***" is a single DoubleStar.
      glob.tokens_.push_back({run >= 2 ? Kind::DoubleStar : Kind::Star});
      continue;
    }
    if (c == '?') {
      glob.tokens_.push_back({Kind::AnyChar});
      ++i;
      continue;
    }
    if (c == '[') {
      Token token{Kind::Class};
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') token.negated = true, ++j;
      // A "]" right after the opening (or "!") belongs to the set.
      bool first = true;
      // "[]a]" is the set of "]" and "a". In "[]" and "[!]" the bracket is taken as a member, so
      // the class stays unclosed and compile() fails.
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        const auto low = static_cast<unsigned char>(pattern[j]);
        // A "-" forms a range only with a member after it: "[a-z]" is one range, while "[a-]"
        // holds "a" and "-" themselves.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          const auto high = static_cast<unsigned char>(pattern[j + 2]);
          if (high < low) {
            return tl::unexpected(fmt::format("invalid range in pattern `{}` at {}", pattern, j));
          }
          token.ranges.push_back({low, high});
          j += 3;
        } else {
          token.ranges.push_back({low, low});
          ++j;
        }
      }
      if (!closed) return tl::unexpected(fmt::format("unclosed character class in pattern `{}` at {}", pattern, i));
      glob.tokens_.push_back(std::move(token));
      i = j + 1;
      continue;
    }
    glob.tokens_.push_back({Kind::Literal, static_cast<unsigned char>(c)});
    ++i;
  }
  return glob;
}

bool Glob::single_matches(const Token& token, unsigned char c) const {
  switch (token.kind) {
    case Kind::Literal:
      return c == token.literal;
    case Kind::AnyChar:
      return !(options_.literal_separator && c == '/');
    case Kind::Class: {
      // Tested before negation, since "[!a]" would otherwise accept "/".
      if (options_.literal_separator && c == '/') return false;
      bool in = false;
      for (const Range& r : token.ranges) in = in || (c >= r.low && c <= r.high);
      return in != token.negated;
    }
    case Kind::Star:
    case Kind::DoubleStar:
      break;
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  // reachable[j]: the tokens so far can consume exactly the first j bytes.
  const std::size_t n = text.size();
  // One slot more than there are bytes, because position n stands for the whole text consumed.
  std::vector<char> reachable(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  reachable[0] = 1;
  for (const Token& token : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    if (token.kind == Kind::Star || token.kind == Kind::DoubleStar) {
      const bool stop_at_separator = token.kind == Kind::Star && options_.literal_separator;
      bool open = false;
      for (std::size_t j = 0; j <= n; ++j) {
        // The order of these three steps matters. Opening before the write lets a star match
        // nothing; closing after it lets the star reach up to a "/" but not across. For "a*" on
        // "ab/c" with literal_separator set, positions 1 and 2 are marked, 3 and 4 are not, and
        // the match fails.
        if (reachable[j]) open = true;
        next[j] = open;
        if (j < n && stop_at_separator && text[j] == '/') open = false;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (reachable[j] && single_matches(token, static_cast<unsigned char>(text[j]))) next[j + 1] = 1;
      }
    }
    reachable.swap(next);
  }
  // The pattern must cover the entire text; an empty pattern matches only empty text.
  return reachable[n] != 0;
}

}  // namespace palvren::definition
