#pragma once
// Glob patterns over text: window and webview labels, opener addresses and
// paths.
//
//   "*"    any run of characters (not "/" when `literal_separator` is set)
//   "**"   any run of characters, "/" included
//   "?"    one character (not "/" when `literal_separator` is set)
//   "[ab]" "[a-z]" "[!a-z]"   one character of (not of) a set
//
// Every other character matches itself, case-sensitively; a pattern without
// wildcards matches only the text equal to it. Matching works on bytes.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::definition {

struct GlobOptions {
  bool literal_separator = false;  // "*", "?" and classes never match "/"
};

class Glob {
 public:
  // Error text for an unclosed or empty character class.
  static tl::expected<Glob, std::string> compile(std::string_view pattern, GlobOptions options = {});

  bool matches(std::string_view text) const;
  // The pattern as it was written.
  const std::string& source() const { return source_; }

 private:
  enum class Kind { Literal, AnyChar, Star, DoubleStar, Class };
  struct Range {
    unsigned char low;
    unsigned char high;
  };
  struct Token {
    Kind kind;
    unsigned char literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  bool single_matches(const Token& token, unsigned char c) const;

  std::string source_;
  GlobOptions options_;
  std::vector<Token> tokens_;
};

}  // namespace palvren::definition
