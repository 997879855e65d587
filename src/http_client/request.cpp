/*
 * Builds request bodies and clones whole requests so that they can be sent again. A body is empty,
 * a string or a stream source, and the accessors fall back to a shared empty value when asked for
 * the wrong kind. Cloning a request succeeds just when its body can be cloned.
 */
#include "http_client/request.hpp"

#include <algorithm>
#include <cstring>

namespace palvren::http {
namespace {

// Readers share one immutable string and differ only in their offset, so rewinding copies no
// bytes.
class MemorySource final : public BodySource {
 public:
  explicit MemorySource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t length() const override { return bytes_->size(); }
  tl::expected<std::size_t, std::string> read(char* out, std::size_t max) override {
    // offset_ never exceeds the size, so the subtraction cannot wrap; 10 bytes read with max 4
    // come as 4, 4, 2, then 0.
    const std::size_t n = std::min(max, bytes_->size() - offset_);
    if (n > 0) std::memcpy(out, bytes_->data() + offset_, n);
    offset_ += n;
    return n;
  }
  std::shared_ptr<BodySource> rewound() const override { return std::make_shared<MemorySource>(bytes_); }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t offset_ = 0;
};

// The accessors return references, so their fallbacks must outlive the call.
const std::string kNoBytes;
const std::shared_ptr<BodySource> kNoSource;

}  // namespace

std::shared_ptr<BodySource> memory_source(std::string bytes) {
  return std::make_shared<MemorySource>(std::make_shared<const std::string>(std::move(bytes)));
}

HttpBody HttpBody::bytes(std::string bytes) {
  HttpBody b;
  b.value_ = std::move(bytes);
  return b;
}

HttpBody HttpBody::stream(std::shared_ptr<BodySource> source) {
  HttpBody b;
  // A null source leaves the body at its default value instead of storing a null pointer.
  if (source) b.value_ = std::move(source);
  return b;
}

const std::string& HttpBody::bytes() const {
  const auto* s = std::get_if<std::string>(&value_);
  return s ? *s : kNoBytes;
}

const std::shared_ptr<BodySource>& HttpBody::source() const {
  const auto* s = std::get_if<std::shared_ptr<BodySource>>(&value_);
  return s ? *s : kNoSource;
}

std::optional<std::uint64_t> HttpBody::memory_length() const {
  if (is_empty()) return 0;
  if (is_bytes()) return bytes().size();
  return std::nullopt;
}

std::uint64_t HttpBody::length() const {
  if (is_stream()) return source()->length();
  return bytes().size();
}

std::optional<HttpBody> HttpBody::try_clone() const {
  if (!is_stream()) return *this;
  // A source that returns null here cannot be replayed, which makes the clone fail.
  auto again = source()->rewound();
  if (!again) return std::nullopt;
  return HttpBody::stream(std::move(again));
}

std::optional<HttpRequest> HttpRequest::try_clone() const {
  auto body_copy = body.try_clone();
  if (!body_copy) return std::nullopt;
  // Fields are copied one by one: one added to HttpRequest but not listed here would be lost on
  // the next redirect hop.
  HttpRequest copy;
  copy.method = method;
  copy.url = url;
  copy.headers = headers;
  copy.body = std::move(*body_copy);
  copy.timeout = timeout;
  copy.on_upload_progress = on_upload_progress;
  copy.on_download_progress = on_download_progress;
  copy.response_sink = response_sink;
  copy.redirect_check = redirect_check;
  return copy;
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url, HttpBody body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

}  // namespace palvren::http
