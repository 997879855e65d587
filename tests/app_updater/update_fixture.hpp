#pragma once
// Update packages for tests: ZIP archives built in memory, and a minisign
// key pair made with the minisign tool (a fresh one per fixture) that signs
// them as the manifest carries it.
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_updater/package.hpp"
#include "app_updater/updater.hpp"

namespace palvren::update_fixture {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0644;
};

// `stored`: no compression (large test packages).
inline std::string make_zip(const std::vector<Entry>& entries, bool stored = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  // The entries' bytes are read from `entries` when the archive is closed.
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (S_ISDIR(entry.mode)) {
      index = zip_dir_add(archive, entry.name.c_str(), 0);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, 0);
      if (index < 0) zip_source_free(source);
      if (index >= 0 && stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  zip_close(archive);
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(zip_source_tell(buffer)), '\0');
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// A key pair made with the minisign tool, and signing with it.
struct Signer {
  fs::path dir;
  explicit Signer(fs::path folder) : dir(std::move(folder)) {
    fs::create_directories(dir);
    const std::string command = "minisign -G -W -f -p '" + (dir / "key.pub").string() + "' -s '" +
                                (dir / "key.sec").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  }
  std::string public_key_base64() const { return base64(read_file(dir / "key.pub")); }
  // The Base64 of the signature file, as the manifest carries it.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    const fs::path file = dir / "package.zip";
    write_file(file, bytes);
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir / "key.sec").string() +
                                "' -m '" + file.string() + "' -t 'palvren test' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(dir / "package.zip.minisig"));
  }
};

// The same executable announcing another version: every copy of the version
// text (a whole string in the binary) is rewritten in place.
inline std::string with_version(std::string binary, const std::string& from, const std::string& to) {
  const std::string needle = from + '\0';
  std::size_t count = 0;
  for (std::size_t at = binary.find(needle); at != std::string::npos; at = binary.find(needle, at + needle.size())) {
    const char before = at == 0 ? '\0' : binary[at - 1];
    if (before == '.' || (before >= '0' && before <= '9')) continue;
    binary.replace(at, from.size(), to);
    ++count;
  }
  if (count == 0) throw std::runtime_error("version text not found in the executable");
  return binary;
}

// An update manifest offering `version` at `url`.
inline nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version},
          {"notes", "test build"},
          {"pub_date", "2026-12-15T00:00:00Z"},
          {"platforms", {{app_updater::kPlatformKey, {{"url", url}, {"signature", signature}}}}}};
}

// The built executable installed into `root` (beside the install marker)
// and, as its signed update, a ZIP of that folder with the same executable
// announcing `newer`, signed with a key made for this run. (The executable
// is large: only the package is kept in memory.)
struct InstalledBuild {
  fs::path root;
  std::string package;
  std::string signature;   // as the manifest carries it
  std::string public_key;  // Base64, as the updater takes it
  std::size_t next_hash = 0;  // std::hash of the newer executable
  fs::path program() const { return root / "palvren_desktop"; }
};

inline InstalledBuild install_build(const fs::path& executable, const fs::path& root, const fs::path& keys,
                                    const std::string& running, const std::string& newer) {
  InstalledBuild out;
  out.root = root;
  std::string binary = read_file(executable);
  if (binary.empty()) throw std::runtime_error("cannot read " + executable.string());
  write_file(root / app_updater::kInstallMarker, "");
  write_file(out.program(), binary);
  fs::permissions(out.program(), fs::perms::owner_all);
  const Signer signer(keys);
  binary = with_version(std::move(binary), running, newer);
  out.next_hash = std::hash<std::string>{}(binary);
  out.package = make_zip({{app_updater::kInstallMarker, ""}, {"palvren_desktop", binary, S_IFREG | 0755}}, true);
  std::string().swap(binary);
  out.signature = signer.sign(out.package);
  out.public_key = signer.public_key_base64();
  return out;
}

}  // namespace palvren::update_fixture
