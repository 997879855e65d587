// The shipped web interface: every file of the distribution folder is served
// from the executable, unchanged, with its type; its pages only refer to
// files of their own.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "definition/embedded_assets.hpp"
#include "definition/application_definition.hpp"

namespace palvren::definition {
namespace {

namespace fs = std::filesystem;

// The path is fixed at compile time through a macro, so the folder must still be there when the
// test runs.
const fs::path kDist = PALVREN_WEB_DIST_DIR;

// Binary mode keeps the bytes as stored, since the result is compared and hashed byte for byte. A
// file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the quoted form that a Content-Security-Policy uses for script hashes: the raw digest of
// the content, Base64-encoded.
std::string sha256_expression(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes the text and a terminating NUL, and returns the length without the NUL.
  // A 32-byte digest becomes 44 characters, so 64 leaves room and the resize cuts the string to
  // 44.
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                                         static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

// Maps the path a file is served under to its place on disk: assets/a.js inside the folder gets
// the key "/assets/a.js". generic_string gives forward slashes on every platform.
std::map<std::string, fs::path> dist_files() {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) files["/" + fs::relative(entry.path(), kDist).generic_string()] = entry.path();
  }
  return files;
}

TEST(WebInterface, EveryFileIsServedFromTheExecutable) {
  const EmbeddedAssetTable table = embedded_web_assets();
  const auto files = dist_files();
  // With an empty folder the loop below would pass without checking anything.
  ASSERT_FALSE(files.empty());
  // Equal counts, together with the lookup of each key below, rule out surplus entries in the
  // table.
  ASSERT_EQ(table.size(), files.size());
  std::set<std::string> expected_hashes;
  for (const auto& [key, path] : files) {
    SCOPED_TRACE(key);
    const std::string content = read(path);
    const auto stored = table.get(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), content);
    // The content is checked a second time as the answer to a full address, made of the origin and
    // the key.
    const AssetResponse response = serve_asset(table, std::string(kAppOrigin) + key);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), content);
    if (key.ends_with(".js")) {
      EXPECT_EQ(response.content_type, "text/javascript");
      expected_hashes.insert(sha256_expression(content));
    }
    if (key.ends_with(".css")) {
      EXPECT_EQ(response.content_type, "text/css");
    } else if (key.ends_with(".html")) {
      EXPECT_EQ(response.content_type, "text/html");
    } else if (key.ends_with(".ico")) {
      EXPECT_EQ(response.content_type, "image/vnd.microsoft.icon");
    }
  }
  // Compared as sets, so neither order nor two scripts with equal content matter; a missing or
  // surplus hash fails.
  EXPECT_EQ(std::set<std::string>(table.script_hashes().begin(), table.script_hashes().end()), expected_hashes);
}

TEST(WebInterface, WindowPagesAreTheEntryPage) {
  const EmbeddedAssetTable table = embedded_web_assets();
  const std::string entry = read(kDist / "index.html");
  // The last two addresses name no file of their own, yet must answer with the bytes of
  // index.html, as the root does.
  for (const char* url : {"app://localhost/", "app://localhost/index.html", "app://localhost/toolbar",
                          "app://localhost/notification"}) {
    const AssetResponse response = serve_asset(table, url);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), entry) << url;
    EXPECT_EQ(response.content_type, "text/html") << url;
  }
}

// Every "/..." reference in src, href or an import names an embedded file,
// and nothing is fetched from elsewhere.
TEST(WebInterface, ReferencesStayInsideTheDistribution) {
  if (!PALVREN_WEB_DIST_IS_OURS) GTEST_SKIP() << "another web build is embedded";
  const EmbeddedAssetTable table = embedded_web_assets();
  for (const auto& [key, path] : dist_files()) {
    if (!key.ends_with(".html") && !key.ends_with(".js") && !key.ends_with(".css")) continue;
    const std::string content = read(path);
    EXPECT_EQ(content.find("http://"), std::string::npos) << key;
    EXPECT_EQ(content.find("https://"), std::string::npos) << key;
    for (const std::string_view marker : {"src=\"", "href=\"", "from \"", "import(\""}) {
      // Searching on from at + 1 moves past the marker just handled, so the loop ends.
      for (std::size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        // The reference runs from the end of the marker to the next quote: src="/a.js" gives
        // "/a.js", which must itself be a key of the table.
        const std::string reference = content.substr(start, content.find('"', start) - start);
        EXPECT_TRUE(reference.starts_with("/")) << key << ": " << reference;
        EXPECT_TRUE(table.contains(reference)) << key << ": " << reference;
      }
    }
  }
}

}  // namespace
}  // namespace palvren::definition
