/*
 * Checks that a message or a file on disk carries a valid minisign signature made with one given
 * Ed25519 key. Both verify functions first split the signature text into its parts and compare key
 * ids, then choose the signed bytes by the algorithm tag: the content itself or its BLAKE2b-512
 * hash. They end in check_signature, which needs two Ed25519 checks to hold, one over those bytes
 * and one over the signature joined with the trusted comment. Nothing is kept between calls, and
 * failures come back as error texts.
 */
#include "app_updater/minisign.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace palvren::app_updater {
namespace {

// The returned views point into `text`, so its storage must outlive them. A line break at the very
// end adds no empty last line: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty line
// in the middle.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// An Ed25519 signature is 64 bytes, so another length fails before OpenSSL is called. An OpenSSL
// failure and a signature that does not match both come back as false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; the whole message goes into
  // the single EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns the 64 raw digest bytes in a string, not hex text, because they are passed on as the
// signed message.
tl::expected<std::string, std::string> blake2b512(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return tl::unexpected(std::string("failed to hash the package"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

tl::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Six bits are added per character and a byte is emitted once eight are waiting; bits shifted
  // out of the top were emitted earlier. "TWFu" has the values 19, 22, 5 and 46 and gives the
  // three bytes of "Man".
  std::uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = value(c);
    // After the first '=' only more '=' or white space may follow, so two padded texts joined
    // together are refused.
    if (v < 0 || padding) return tl::unexpected(std::string("invalid Base64 text"));
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a lone last character, which cannot fill a byte: "TWFuT" fails, while
  // "TWE" leaves two bits and gives "Ma".
  if (bits >= 6) return tl::unexpected(std::string("invalid Base64 text"));
  return out;
}

tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view encoded;
  for (auto line : lines) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    encoded = line;
    break;
  }
  auto bytes = base64_decode(encoded);
  // The 42 bytes are a 2-byte tag, the 8-byte key id and the 32-byte key. The fixed offsets of the
  // copies below depend on this size check.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
    return tl::unexpected(std::string("invalid public key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Two layers of Base64 are removed: this one gives the file's text, and parse_public_key decodes
// the key line inside it.
tl::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view base64_of_file) {
  auto file = base64_decode(base64_of_file);
  if (!file) return tl::unexpected(std::string("invalid public key"));
  return parse_public_key(*file);
}

namespace {

// The parts of a signature file, checked against the key's id.
struct ParsedSignature {
  std::string algorithm;  // "Ed" or "ED"
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

tl::expected<ParsedSignature, std::string> parse_signature(const MinisignPublicKey& key, std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return tl::unexpected(std::string("invalid signature file"));
  }
  auto signature = base64_decode(lines[1]);
  // 74 bytes are the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature.
  if (!signature || signature->size() != 74) return tl::unexpected(std::string("invalid signature"));
  ParsedSignature out;
  out.algorithm = signature->substr(0, 2);
  if (out.algorithm != "Ed" && out.algorithm != "ED") {
    return tl::unexpected(std::string("unsupported signature algorithm"));
  }
  // A key id only names a key and proves nothing; comparing it here gives a signature by another
  // key its own error before any hashing or file access.
  if (std::memcmp(key.key_id.data(), signature->data() + 2, key.key_id.size()) != 0) {
    return tl::unexpected(std::string("the signature was made with another key"));
  }
  out.signature = signature->substr(10, 64);
  // The rest of the line must stay byte for byte as it was signed, since the global signature
  // covers it.
  out.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return tl::unexpected(std::string("invalid global signature"));
  out.global_signature = std::move(*global);
  return out;
}

// `signed_bytes`: the file itself ("Ed") or its BLAKE2b-512 hash ("ED").
tl::expected<void, std::string> check_signature(const MinisignPublicKey& key, const ParsedSignature& parsed,
                                                std::string_view signed_bytes) {
  if (!ed25519_verify(key.key, signed_bytes, parsed.signature)) {
    return tl::unexpected(std::string("signature verification failed"));
  }
  // The comment is appended to the 64 raw signature bytes, which ties it to this signature: a
  // comment copied from another signature file fails here.
  if (!ed25519_verify(key.key, parsed.signature + parsed.trusted_comment, parsed.global_signature)) {
    return tl::unexpected(std::string("the trusted comment's signature does not verify"));
  }
  return {};
}

// A read-only mapping of a whole file (the legacy form signs the file itself).
class MappedFile {
 public:
  // An early return leaves ok_ false, and the destructor still closes a descriptor that was
  // opened.
  explicit MappedFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file counts as readable without a mapping, and
    // bytes() gives an empty view.
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<const char*>(at);
    ok_ = true;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would unmap and close the same resources a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  std::string_view bytes() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

tl::expected<std::string, std::string> blake2b512_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(fmt::format("cannot read the package: {}", std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) == 1;
  // Reading one MiB at a time keeps memory use independent of the package size.
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return tl::unexpected(std::string("failed to hash the package"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

tl::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                                std::string_view signature_file) {
  auto parsed = parse_signature(key, signature_file);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->algorithm == "Ed") return check_signature(key, *parsed, message);
  auto digest = blake2b512(message);
  if (!digest) return tl::unexpected(digest.error());
  return check_signature(key, *parsed, *digest);
}

tl::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, const std::filesystem::path& file,
                                                     std::string_view signature_file) {
  auto parsed = parse_signature(key, signature_file);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->algorithm == "Ed") {
    // The mapping has to live until check_signature returns, because bytes() is only a view into
    // it.
    MappedFile mapped(file);
    if (!mapped.ok()) return tl::unexpected(fmt::format("cannot read the package: {}", std::strerror(errno)));
    return check_signature(key, *parsed, mapped.bytes());
  }
  auto digest = blake2b512_of_file(file);
  if (!digest) return tl::unexpected(digest.error());
  return check_signature(key, *parsed, *digest);
}

}  // namespace palvren::app_updater
