// Serving the embedded web assets: a synthetic distribution folder embedded
// by the build step, and tables made here for broken data.
#include "definition/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace palvren::definition {
namespace testing {
// Declared by hand, so the signature and this nested namespace must match the definition exactly
// or the test will not link.
EmbeddedAssetTable synthetic_test_assets();
}
namespace {

// Built from the byte range, so zero bytes in the middle are kept and do not end the string.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Makes stored bytes in the form the asset table expects. The buffer starts at the encoder's
// worst-case size plus some room, since the compressed length is known only afterwards.
std::string compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  // size goes both ways: it enters as the buffer's capacity and comes back as the number of bytes
  // written, which the resize below relies on.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Returns a view that owns nothing, so the string passed in must outlive it; a temporary would
// leave it dangling.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The leading "::" is needed: inside this namespace a plain "testing" means the nested one
// declared above, not GoogleTest's. A new fixture object, and with it a new table, is made for
// each test.
class SyntheticDist : public ::testing::Test {
 protected:
  const EmbeddedAssetTable table = testing::synthetic_test_assets();
  AssetResponse serve(std::string_view url) { return serve_asset(table, url); }
};

struct ServeCase {
  const char* url;
  // A std::string rather than a char pointer, because the font rows begin with a zero byte, which
  // would end a C string at once.
  std::string body_prefix;  // of the file that answers
  const char* content_type;
};

TEST_F(SyntheticDist, ServesWithFallbacksAndTypes) {
  using namespace std::string_literals;
  // The path is cut at the first "?" or "#", whichever comes earlier, and percent-decoded, so
  // "Work%2DSans.ttf" and "Work-Sans.ttf" reach the same file. A page such as "/about" is found
  // with or without its closing slash. A path that leads to no file gets the entry page with
  // status 200, which lets the page's own routing deal with "/toolbar".
  const ServeCase cases[] = {
      {"app://localhost", "<!doctype html>", "text/html"},
      {"app://localhost/", "<!doctype html>", "text/html"},
      {"app://localhost/index.html", "<!doctype html>", "text/html"},
      {"app://localhost/toolbar", "<!doctype html>", "text/html"},
      {"app://localhost/toolbar/", "<!doctype html>", "text/html"},
      {"app://localhost/assets/HomePage-acBFRX6n.js?v=3#top", "export const home", "text/javascript"},
      {"app://localhost/assets/HomePage-acBFRX6n.js#a?b", "export const home", "text/javascript"},
      {"app://localhost/about", "<!DOCTYPE html><html><body>about", "text/html"},
      {"app://localhost/about/", "<!DOCTYPE html><html><body>about", "text/html"},
      {"app://localhost/docs", "<html><body>docs", "text/html"},
      {"app://localhost/docs/", "<html><body>docs", "text/html"},
      {"app://localhost/assets/calendar_onboarding_graphic-47mnK28e.svg", "not really an svg", "image/svg+xml"},
      {"app://localhost/fonts/Work%2DSans.ttf", "\x00\x01"s, "font/ttf"},
      {"app://localhost/fonts/Work-Sans.ttf", "\x00\x01"s, "font/ttf"},
      {"app://localhost/images/logo.png", "\x89PNG", "image/png"},
      {"app://localhost/images/wave.gif", "GIF89a", "image/gif"},
      {"app://localhost/images/inline.svg.bin", "<svg", "image/svg+xml"},
      {"app://localhost/favicon.ico", "", "image/vnd.microsoft.icon"},
      {"app://localhost/styles/app.css", "body {", "text/css"},
      {"app://localhost/data.json", "{\"a\": 1}", "application/json"},
      {"app://localhost/readme.txt", "plain text", "text/plain"},
      {"app://localhost/assets/%C3%BCn%C3%AF.js", "export const unicode", "text/javascript"},
      // Case matters: this is no key, so the entry page answers (typed by the
      // requested path's extension, the page being HTML by its content).
      {"app://localhost/ASSETS/HomePage-acBFRX6n.js", "<!doctype html>", "text/html"},
      // Another origin's URL names no path of ours.
      {"https://example.com/assets/HomePage-acBFRX6n.js", "<!doctype html>", "text/html"},
  };
  for (const ServeCase& c : cases) {
    const AssetResponse response = serve(c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_TRUE(text(response.body).starts_with(c.body_prefix)) << c.url;
    EXPECT_EQ(response.content_type, c.content_type) << c.url;
    EXPECT_EQ(response.header("Content-Type"), c.content_type) << c.url;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "app://localhost") << c.url;
    // The table has script hashes, but serving a file from it does not add a policy header.
    EXPECT_FALSE(response.header("Content-Security-Policy")) << c.url;
  }
}

TEST_F(SyntheticDist, TableLookupIsExactAndHashesCoverScripts) {
  EXPECT_EQ(table.size(), 14u);
  // Lookup wants the exact key, with its leading slash and case. The fallbacks belong to
  // serve_asset: "/toolbar" is absent here, though the test above gets a page for it.
  EXPECT_TRUE(table.get("/index.html"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/toolbar"));
  EXPECT_FALSE(table.get("/INDEX.html"));
  // Keys come in byte order.
  for (std::size_t i = 1; i < table.entries().size(); ++i) {
    // Strictly less, so a duplicate key fails as well as a wrong order.
    EXPECT_LT(table.entries()[i - 1].key, table.entries()[i].key);
  }
  // Two scripts, each "'sha256-" + 44 Base64 characters + "'".
  ASSERT_EQ(table.script_hashes().size(), 2u);
  for (std::string_view hash : table.script_hashes()) {
    // 8 characters of prefix with its quote, 44 of Base64 for a 32-byte digest, and the closing
    // quote: 8 + 44 + 1 = 53.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'"));
  }
  EXPECT_EQ(table.csp_hashes("/index.html").size(), 2u);
}

TEST(EmbeddedAssets, BrokenStoredBytesCountAsAbsent) {
  const std::string index = compress("<!doctype html><p>entry</p>");
  const std::string good = compress("console.log(1);");
  // The one sound stream, from which the bad ones are made: cut in half, followed by extra bytes,
  // or stored with length 0. The fourth kind was never compressed at all.
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::string trailing = good + "junk";
  const std::string garbage = "this is not brotli at all";
  // The entries hold raw pointers into the strings above, so those strings must stay alive and
  // unchanged while the table is used. The keys are listed in byte order, like those of the built
  // table.
  const EmbeddedAsset assets[] = {
      {"/a.js", reinterpret_cast<const unsigned char*>(truncated.data()), truncated.size()},
      {"/b.js", reinterpret_cast<const unsigned char*>(trailing.data()), trailing.size()},
      {"/c.js", reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size()},
      {"/d.js", reinterpret_cast<const unsigned char*>(good.data()), 0},
      {"/index.html", reinterpret_cast<const unsigned char*>(index.data()), index.size()},
  };
  const EmbeddedAssetTable table(assets, {});
  for (const char* key : {"/a.js", "/b.js", "/c.js", "/d.js"}) {
    // A file that cannot be decoded is treated as missing, so the request goes on to the entry
    // page instead of failing or sending half a file.
    EXPECT_FALSE(table.get(key)) << key;
    const AssetResponse response = serve_asset(table, std::string("app://localhost") + key);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(text(response.body), "<!doctype html><p>entry</p>") << key;
    EXPECT_EQ(response.content_type, "text/html") << key;  // the HTML signature wins over ".js"
  }
}

TEST(EmbeddedAssets, NothingFoundIsA500) {
  const std::string good = compress("x");
  // No entry page in this table, so the last fallback finds nothing either.
  const EmbeddedAsset assets[] = {{"/x.js", reinterpret_cast<const unsigned char*>(good.data()), good.size()}};
  const EmbeddedAssetTable table(assets, {});
  const AssetResponse response = serve_asset(table, "app://localhost/missing/page/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  // The message gives the path without its outer slashes: "/missing/page/" becomes "missing/page".
  // For a URL with no path it names "index.html", as the last line of this test shows.
  EXPECT_EQ(text(response.body), "asset not found: missing/page");
  // The origin header is set on the error response too, not only on served files.
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "app://localhost");

  EXPECT_EQ(serve_asset(EmbeddedAssetTable{}, "app://localhost").status, 500);
  EXPECT_EQ(text(serve_asset(EmbeddedAssetTable{}, "app://localhost").body), "asset not found: index.html");
}

TEST(EmbeddedAssets, DecompressesLargeFilesAcrossWindows) {
  std::string data;
  // A fixed seed gives the same data on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (int i = 0; i < 100'000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. The first step gives
    // 3,554,416,254.
    state = state * 1103515245u + 12345u;
    // Takes the upper bits, since the low bits of such a generator repeat quickly. For the first
    // step, 3,554,416,254 >> 16 = 54,236, and 54,236 % 7 = 0, giving 'a'; the letters run from 'a'
    // to 'g'.
    data.push_back(static_cast<char>('a' + (state >> 16) % 7));
  }
  const std::string stored = compress(data);
  const auto decoded = brotli_decompress(bytes_of(stored));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text(*decoded), data);
}

TEST(EmbeddedAssets, HtmlIsServedAsValidUtf8) {
  // C3 A9 is a valid two-byte character and must survive. FF and FE can never occur in UTF-8, and
  // each becomes its own replacement character, EF BF BD. The image row in the serving test keeps
  // its 89 byte, so this repair is not applied to binary files.
  const std::string page = compress("<html>caf\xC3\xA9 \xFF\xFE end</html>");
  const EmbeddedAsset assets[] = {{"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
  const EmbeddedAssetTable table(assets, {});
  EXPECT_EQ(text(serve_asset(table, "app://localhost/").body),
            "<html>caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end</html>");
}

struct TypeCase {
  const char* path;
  // May contain zero bytes, so the rows use the "s" suffix, which keeps the full literal length.
  std::string bytes;
  const char* type;
};

TEST(ContentTypes, SignaturesThenExtensions) {
  using namespace std::string_literals;
  // The content is looked at first and the extension decides only when no signature fits:
  // "/page.txt" holding "<html>" is HTML. The ".svg" extension is the exception and wins even over
  // PNG bytes. When neither the content nor the extension is known, the answer is text/html, as
  // for "/a.unknown" and "/noextension".
  const TypeCase cases[] = {
      {"/fonts/font.ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"/fonts/font.ttf", "hello"s, "text/html"},  // no signature: ".ttf" is not in the table
      {"/fonts/font.otf", "OTTO\x00\x0a"s, "font/otf"},
      {"/fonts/font.woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"/i.png", "\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"/i.gif", "GIF87a...."s, "image/gif"},
      {"/i.jpg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"/favicon.ico", "\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon"},
      {"/favicon.ico", "not an icon"s, "image/vnd.microsoft.icon"},
      {"/page", "  <!DOCTYPE html><html>"s, "text/html"},
      {"/page.txt", "<html>\n"s, "text/html"},
      {"/a.svg", "\x89PNG\r\n\x1a\n"s, "image/svg+xml"},
      {"/drawing", "<?xml version=\"1.0\"?>\n<svg></svg>"s, "image/svg+xml"},
      {"/a.js", "export {}"s, "text/javascript"},
      {"/a.mjs", ""s, "text/javascript"},
      {"/a.css", "body{}"s, "text/css"},
      {"/a.less", ""s, "text/css"},
      {"/a.csv", "a,b"s, "text/csv"},
      {"/a.json", "{}"s, "application/json"},
      {"/a.jsonld", "{}"s, "application/ld+json"},
      {"/a.rtf", "{\\rtf1"s, "application/rtf"},
      {"/a.bin", "\x01\x02"s, "application/octet-stream"},
      {"/a.txt", "text"s, "text/plain"},
      {"/a.unknown", "text"s, "text/html"},
      {"/noextension", "text"s, "text/html"},
  };
  for (const TypeCase& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(content_type_for(c.path, bytes), c.type) << c.path << " " << c.bytes;
  }
}

TEST(PercentDecoding, DecodesAndReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("Work%2DSans.ttf"), "Work-Sans.ttf");
  EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
  // A "%" that is not followed by two hex digits stays as it is, so malformed input passes through
  // and is not rejected.
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  // The first byte of a two-byte character with its second missing: one replacement character for
  // the cut-off sequence.
  EXPECT_EQ(percent_decode_lossy("%C3"), "\xEF\xBF\xBD");
  // After ED only 80 to 9F may follow in valid UTF-8, so A0 does not continue it. The three bytes
  // are therefore replaced one by one, not as a single character.
  EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace palvren::definition
