// The web interface's own scripts read as tokens: the top-level functions
// and constants of each module, the names they refer to (imports followed
// to their module), and the commands they pass to invoke(), directly or
// through a function that hands one of its parameters to invoke().

#include "page_scripts.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace palvren::testing {
namespace {

namespace fs = std::filesystem;

// The directory comes from a macro set by the build. page_calls lists it without going into
// subfolders, so each module is known by its bare file name.
const fs::path kWeb = PALVREN_OWN_WEB_DIR;

// ---- tokens -------------------------------------------------------------------

struct Token {
  // A String token holds the content without its quotes, and is() never matches it, so the text
  // "invoke" in quotes is not taken for the name invoke. Other holds numbers and regular
  // expressions.
  enum Kind { Name, String, Punct, Other } kind;
  std::string text;
};

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Reads the source in one pass. Punctuation is cut one character at a time, so an arrow becomes
// the two tokens = and >. An unterminated string, comment or regular expression runs to the end of
// the source and ends the loop.
std::vector<Token> tokens_of(const std::string& src) {
  std::vector<Token> out;
  std::size_t i = 0;
  // A slash after a value divides, elsewhere it starts a regular expression: in a / b the last
  // token is the name a, so it divides, while after ( or return it opens a pattern. Without this,
  // a quote inside a pattern would open a false string.
  const auto regex_may_start = [&out] {
    if (out.empty()) return true;
    const Token& last = out.back();
    if (last.kind == Token::Punct) return last.text != ")" && last.text != "]" && last.text != "}";
    return last.kind == Token::Name && (last.text == "return" || last.text == "typeof");
  };
  while (i < src.size()) {
    const char c = src[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) i = src.size();
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      i = i == std::string::npos ? src.size() : i + 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      std::string text;
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != c) {
        // The backslash is dropped and the character after it kept as it is, so an escaped quote
        // does not end the string.
        if (src[j] == '\\' && j + 1 < src.size()) ++j;
        text += src[j++];
      }
      out.push_back({Token::String, text});
      i = j + 1;
    } else if (c == '/' && regex_may_start()) {
      std::size_t j = i + 1;
      // Inside square brackets a slash does not end the pattern: /[/]/ is one token.
      bool in_class = false;
      while (j < src.size() && (in_class || src[j] != '/')) {
        if (src[j] == '\\') ++j;
        else if (src[j] == '[') in_class = true;
        else if (src[j] == ']') in_class = false;
        ++j;
      }
      ++j;
      while (j < src.size() && name_char(src[j])) ++j;
      out.push_back({Token::Other, src.substr(i, j - i)});
      i = j;
    } else if (name_char(c)) {
      std::size_t j = i;
      while (j < src.size() && name_char(src[j])) ++j;
      out.push_back({std::isdigit(static_cast<unsigned char>(c)) ? Token::Other : Token::Name, src.substr(i, j - i)});
      i = j;
    } else {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

// ---- modules ------------------------------------------------------------------

// One top-level function or constant: its tokens, and for a function its
// parameters.
struct Item {
  // A function's body starts at its opening brace, a constant's right after its name. A constant
  // leaves params empty even when it holds an arrow function.
  std::vector<Token> body;
  std::vector<std::string> params;
};

struct Module {
  std::map<std::string, Item> items;
  std::map<std::string, std::pair<std::string, std::string>> imports;  // local name -> (module file, name)
};

bool opens(const Token& t) { return t.kind == Token::Punct && (t.text == "(" || t.text == "[" || t.text == "{"); }
bool closes(const Token& t) { return t.kind == Token::Punct && (t.text == ")" || t.text == "]" || t.text == "}"); }
bool is(const Token& t, const char* text) { return t.kind != Token::String && t.text == text; }

// The index past the bracket that closes the one at `open`.
std::size_t past_matching(const std::vector<Token>& t, std::size_t open) {
  // One counter serves the three bracket kinds, which relies on balanced source. From the first
  // bracket of ( a [ 0 ] ) the depth goes 1, 2, 1, 0 and the index after the last one is returned;
  // with no closing bracket it is the token count.
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (opens(t[i])) ++depth;
    if (closes(t[i]) && --depth == 0) return i + 1;
  }
  return t.size();
}

// The index past the next ";" at this depth, or of the next declaration
// (or the end).
std::size_t statement_end(const std::vector<Token>& t, std::size_t from) {
  for (std::size_t i = from; i < t.size(); ++i) {
    // The token at the start may itself be the keyword that opens the statement, so the keyword
    // check begins one later. Keywords end a statement because scripts may leave out the
    // semicolon.
    if (i > from) {
      for (const char* keyword : {"function", "const", "let", "export", "import"}) {
        if (is(t[i], keyword)) return i;
      }
    }
    // Jumps over the whole bracket, so semicolons and declarations inside a nested function do not
    // end the outer statement. The minus one makes up for the loop's own step.
    if (opens(t[i])) i = past_matching(t, i) - 1;
    else if (is(t[i], ";")) return i + 1;
  }
  return t.size();
}

// Collects top-level declarations only, since each branch moves past the whole statement or body
// it reads. A file that cannot be opened gives an empty module.
Module read_module(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<Token> t = tokens_of(text.str());
  Module module;
  std::size_t i = 0;
  while (i < t.size()) {
    if (is(t[i], "export") || is(t[i], "async")) {
      ++i;
      continue;
    }
    if (is(t[i], "import")) {
      const std::size_t end = statement_end(t, i);
      std::string from;
      for (std::size_t j = i; j < end; ++j) {
        // Only the file name of the path is kept, because page_calls keys its modules that way:
        // "./ui/x.js" becomes x.js.
        if (t[j].kind == Token::String) from = fs::path(t[j].text).filename().string();
      }
      for (std::size_t j = i + 1; j < end && !is(t[j], "}"); ++j) {
        if (t[j].kind != Token::Name || is(t[j], "from") || is(t[j], "as")) continue;
        // For { a as b, c } from "./m.js", b maps to a in m.js and c to c in m.js. The key is the
        // local name, as that is what the bodies use.
        const bool renamed = j + 2 < end && is(t[j + 1], "as");
        module.imports[renamed ? t[j + 2].text : t[j].text] = {from, t[j].text};
        if (renamed) j += 2;
      }
      i = end;
    } else if (is(t[i], "function") && i + 2 < t.size() && t[i + 1].kind == Token::Name) {
      Item item;
      const std::size_t params_end = past_matching(t, i + 2);
      for (std::size_t j = i + 3; j + 1 < params_end; ++j) {
        // A name counts as a parameter only right after the opening bracket or a comma, so
        // (command, args = none) gives command and args but not none. Their order matters, as
        // wrappers are recorded by parameter position.
        if (t[j].kind == Token::Name && (is(t[j - 1], "(") || is(t[j - 1], ","))) item.params.push_back(t[j].text);
      }
      const std::size_t end = past_matching(t, params_end);
      item.body.assign(t.begin() + static_cast<std::ptrdiff_t>(params_end), t.begin() + static_cast<std::ptrdiff_t>(end));
      module.items[t[i + 1].text] = std::move(item);
      i = end;
    } else if ((is(t[i], "const") || is(t[i], "let")) && i + 1 < t.size() && t[i + 1].kind == Token::Name) {
      const std::size_t end = statement_end(t, i);
      Item item;
      item.body.assign(t.begin() + static_cast<std::ptrdiff_t>(i + 2), t.begin() + static_cast<std::ptrdiff_t>(end));
      module.items[t[i + 1].text] = std::move(item);
      i = end;
    } else {
      i = statement_end(t, i);  // a statement of the module's own (routing)
    }
  }
  return module;
}

// The split arguments of the call whose "(" is at `open`.
std::vector<std::vector<Token>> call_arguments(const std::vector<Token>& t, std::size_t open) {
  // Starts with one argument, so an empty call yields a single empty list. Brackets are copied
  // whole, so f(a, g(b, c)) splits into a and g(b, c).
  std::vector<std::vector<Token>> args(1);
  const std::size_t end = past_matching(t, open) - 1;
  for (std::size_t i = open + 1; i < end; ++i) {
    if (opens(t[i])) {
      const std::size_t past = past_matching(t, i);
      args.back().insert(args.back().end(), t.begin() + static_cast<std::ptrdiff_t>(i),
                         t.begin() + static_cast<std::ptrdiff_t>(past));
      i = past - 1;
    } else if (is(t[i], ",")) {
      args.emplace_back();
    } else {
      args.back().push_back(t[i]);
    }
  }
  return args;
}

}  // namespace

// Works in two passes: it first finds the functions that forward a parameter to invoke(), then
// walks the names reachable from the root. The entry module and root item must exist, or at()
// throws std::out_of_range.
std::set<std::string> page_calls(const std::string& entry, const std::string& root) {
  std::map<std::string, Module> modules;
  for (const auto& file : fs::directory_iterator(kWeb)) {
    if (file.path().extension() == ".js") modules[file.path().filename().string()] = read_module(file.path());
  }
  using Ref = std::pair<std::string, std::string>;  // (module, item)
  // The module's own item wins over an import. A name that leads to no item in these modules, such
  // as a browser global or a local variable, gives nothing and is passed over.
  const auto resolve = [&modules](const std::string& module, const std::string& name) -> std::optional<Ref> {
    const Module& m = modules.at(module);
    if (m.items.count(name) != 0) return Ref{module, name};
    if (auto it = m.imports.find(name); it != m.imports.end() && modules.count(it->second.first) != 0 &&
                                        modules.at(it->second.first).items.count(it->second.second) != 0) {
      return it->second;
    }
    return std::nullopt;
  };
  // Functions that hand their parameter number k to invoke().
  std::map<Ref, std::size_t> wrappers;
  for (const auto& [file, module] : modules) {
    for (const auto& [name, item] : module.items) {
      const auto& b = item.body;
      for (std::size_t i = 0; i + 2 < b.size(); ++i) {
        if (!is(b[i], "invoke") || !is(b[i + 1], "(") || b[i + 2].kind != Token::Name) continue;
        const auto k = std::find(item.params.begin(), item.params.end(), b[i + 2].text);
        // For function send(name, args) with invoke(name, args) in its body, k is 0. The key is
        // the declaring module and name, so a caller that imports it under another name still
        // finds it.
        if (k != item.params.end()) wrappers[{file, name}] = static_cast<std::size_t>(k - item.params.begin());
      }
    }
  }
  std::set<std::string> calls;
  std::set<Ref> seen;
  std::vector<Ref> todo = {{entry, root}};
  while (!todo.empty()) {
    const Ref at = todo.back();
    todo.pop_back();
    // Items that refer to each other would otherwise be visited for ever.
    if (!seen.insert(at).second) continue;
    const Item& item = modules.at(at.first).items.at(at.second);
    const auto& b = item.body;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // A name after a dot is a property, not a reference to a module's item; likewise a parameter
      // hides an item of the same name.
      if (b[i].kind != Token::Name || (i > 0 && is(b[i - 1], "."))) continue;
      if (std::find(item.params.begin(), item.params.end(), b[i].text) != item.params.end()) continue;
      const bool called = i + 1 < b.size() && is(b[i + 1], "(");
      if (called && b[i].text == "invoke" && i + 2 < b.size() && b[i + 2].kind == Token::String) {
        calls.insert(b[i + 2].text);
      }
      const auto ref = resolve(at.first, b[i].text);
      if (!ref) continue;
      // Names are followed whether or not they are called, so a function handed over as a button's
      // handler is read too.
      todo.push_back(*ref);
      if (auto wrapper = wrappers.find(*ref); called && wrapper != wrappers.end()) {
        const auto args = call_arguments(b, i + 1);
        // The argument must be a lone string literal. One built from several tokens, such as "a" +
        // b, names no fixed command and is not counted.
        if (wrapper->second < args.size() && args[wrapper->second].size() == 1 &&
            args[wrapper->second][0].kind == Token::String) {
          calls.insert(args[wrapper->second][0].text);
        }
      }
    }
  }
  return calls;
}

}  // namespace palvren::testing
