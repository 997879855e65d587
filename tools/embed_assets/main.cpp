// palvren_embed_assets --dist <folder> --output <file.cpp> --function <name>
//                      [--namespace <ns>] [--quality <0-11>]
//
// Writes a C++ source file that defines `<ns>::EmbeddedAssetTable
// <ns>::<name>()` over every regular file below <folder>: each file Brotli-
// compressed as a stream of its own, keyed by its path below the folder with
// a leading "/", in byte order of the keys; and the CSP source expression
// "'sha256-<base64>'" of every script (".js", ".mjs"). The output file is
// only rewritten when its content changes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dist;
  fs::path output;
  std::string function;
  std::string ns = "palvren::definition";
  int quality = BROTLI_MAX_QUALITY;
};

struct Asset {
  std::string key;
  std::string compressed;
  std::size_t original_size = 0;
  std::string script_hash;  // empty for non-scripts
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "palvren_embed_assets: " << message << "\n";
  std::exit(1);
}

Options parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) fail("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--dist") {
      options.dist = value;
    } else if (arg == "--output") {
      options.output = value;
    } else if (arg == "--function") {
      options.function = value;
    } else if (arg == "--namespace") {
      options.ns = value;
    } else if (arg == "--quality") {
      options.quality = std::atoi(value.c_str());
      if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) fail("bad quality " + value);
    } else {
      fail("unknown argument " + arg);
    }
  }
  if (options.dist.empty() || options.output.empty() || options.function.empty()) {
    fail("usage: palvren_embed_assets --dist <folder> --output <file.cpp> --function <name> [--namespace <ns>]");
  }
  return options;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& data, int quality, const fs::path& path) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("cannot compress " + path.string());
  }
  out.resize(size);
  return out;
}

std::string sha256_source_expression(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// A C++ string literal body: printable ASCII as is, everything else as a
// three-digit octal escape (which never swallows a following digit).
std::string escape(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out.append(buffer);
    }
  }
  return out;
}

std::string literal_lines(const std::string& bytes) {
  constexpr std::size_t kPerLine = 96;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += kPerLine) {
    out += "    \"" + escape(bytes.substr(i, kPerLine)) + "\"\n";
  }
  if (bytes.empty()) out = "    \"\"\n";
  return out;
}

std::vector<Asset> collect(const Options& options) {
  std::error_code ec;
  if (!fs::is_directory(options.dist, ec)) fail("not a folder: " + options.dist.string());
  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(options.dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path relative = fs::relative(it->path(), options.dist);
    Asset asset;
    asset.key = "/" + relative.generic_string();
    const std::string data = read_file(it->path());
    asset.original_size = data.size();
    asset.compressed = compress(data, options.quality, it->path());
    const std::string ext = it->path().extension().string();
    if (ext == ".js" || ext == ".mjs") asset.script_hash = sha256_source_expression(data);
    assets.push_back(std::move(asset));
  }
  if (ec) fail("cannot list " + options.dist.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
  return assets;
}

std::string generate(const Options& options, const std::vector<Asset>& assets) {
  std::ostringstream out;
  out << "// Generated by palvren_embed_assets from the web distribution folder. Do not edit.\n"
         "#include <array>\n#include <string_view>\n\n#include \"definition/embedded_assets.hpp\"\n\n"
         "namespace {\n\n";
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << escape(assets[i].key) << ": " << assets[i].original_size << " bytes, "
        << assets[i].compressed.size() << " stored\n";
    out << "const unsigned char kAsset" << i << "[] =\n" << literal_lines(assets[i].compressed) << ";\n\n";
    if (!assets[i].script_hash.empty()) ++scripts;
  }
  out << "constexpr std::array<palvren::definition::EmbeddedAsset, " << assets.size() << "> kAssets{{\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {std::string_view(\"" << escape(assets[i].key) << "\", " << assets[i].key.size() << "), kAsset" << i
        << ", " << assets[i].compressed.size() << "},\n";
  }
  out << "}};\n\n";
  out << "constexpr std::array<std::string_view, " << scripts << "> kScriptHashes{{\n";
  for (const Asset& asset : assets) {
    if (!asset.script_hash.empty()) out << "    \"" << asset.script_hash << "\",\n";
  }
  out << "}};\n\n}  // namespace\n\n";
  out << "namespace " << options.ns << " {\n\n"
      << "EmbeddedAssetTable " << options.function << "() { return EmbeddedAssetTable(kAssets, kScriptHashes); }\n\n"
      << "}  // namespace " << options.ns << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_args(argc, argv);
  const std::string text = generate(options, collect(options));

  std::error_code ec;
  if (fs::exists(options.output, ec) && read_file(options.output) == text) return 0;
  if (!options.output.parent_path().empty()) fs::create_directories(options.output.parent_path(), ec);
  const fs::path temporary = options.output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, options.output, ec);
  if (ec) fail("cannot write " + options.output.string() + ": " + ec.message());
  return 0;
}
