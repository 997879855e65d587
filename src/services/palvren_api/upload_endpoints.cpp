// Presigned storage uploads: the form from the backend, and the multipart
// post of a file to it, streamed in pieces with progress.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "services/palvren_api/detail.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::palvren_api {

namespace {

// The body in pieces: the form's framing in memory around the file, which is
// read from disk as the transport takes it. Each piece the transport takes
// reports the share of the body handed over so far. Sent once: a retry asks
// for a new form.
class PieceSource final : public http::BodySource {
 public:
  // Takes over the open file, which the destructor closes. length_ is computed from head_,
  // file_size_ and tail_, and piece_ from length_. Members are initialised in the order they are
  // declared, so these must stay declared in that order.
  PieceSource(std::string head, std::FILE* file, std::uint64_t file_size, std::string tail, UploadProgress progress)
      : head_(std::move(head)),
        file_(file),
        file_size_(file_size),
        tail_(std::move(tail)),
        length_(head_.size() + file_size_ + tail_.size()),
        piece_(upload_piece_size(length_)),
        progress_(std::move(progress)) {}
  ~PieceSource() override {
    if (file_) std::fclose(file_);
  }

  std::uint64_t length() const override { return length_; }

  // Copies from one region per call, either head, file or tail, and never past the current piece,
  // so it often returns less than max. With a head of 200 bytes, a file of 10000 and a tail of 50,
  // the length is 10250 and a piece is 102 bytes. Large reads then return 102 bytes, 98 up to the
  // end of the head, and 4 from the file to finish the second piece. A result of 0 means the end,
  // or that max was 0.
  tl::expected<std::size_t, std::string> read(char* out, std::size_t max) override {
    std::lock_guard lock(mutex_);
    if (offset_ >= length_ || max == 0) return 0;
    if (offset_ == piece_end_) {
      // The transport takes the next piece.
      piece_end_ = std::min<std::uint64_t>(length_, offset_ + piece_);
      // Reported when a piece is begun, before its bytes are copied, so 100 does not mean that
      // storage accepted the file. The callback runs with the mutex held and must not call read()
      // on this source.
      if (progress_) progress_(upload_percent(piece_end_, length_));
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, piece_end_ - offset_));
    const std::uint64_t file_start = head_.size(), file_end = head_.size() + file_size_;
    if (offset_ < file_start) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_start - offset_));
      std::copy_n(head_.data() + offset_, n, out);
    } else if (offset_ < file_end) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_end - offset_));
      // The length was announced before sending, so a file that became shorter has to fail instead
      // of ending the body early. A file that grew is cut at file_end, and the added bytes are not
      // sent.
      const std::size_t got = std::fread(out, 1, n, file_);
      if (got != n) return tl::unexpected(std::string(std::ferror(file_) ? "file read failed" : "file shrank while being sent"));
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - offset_));
      std::copy_n(tail_.data() + (offset_ - file_end), n, out);
    }
    // Moves on only after a successful copy; the error return above leaves the offset where it
    // was.
    offset_ += n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string head_;
  std::FILE* file_;
  std::uint64_t file_size_;
  std::string tail_;
  std::uint64_t length_;
  std::uint64_t piece_;
  UploadProgress progress_;
  std::uint64_t offset_ = 0;
  // Starts equal to offset_, which makes the first read open a piece and report progress.
  std::uint64_t piece_end_ = 0;
};

std::string error_debug_source(const http::HttpError& error) {
  return error.message.empty() ? std::string("None") : fmt::format("Some({})", debug_quote(error.message));
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// One percent of the body, but at least 100 bytes: 1000000 gives 10000, while 5000 would give 50
// and is raised to 100. The minimum also keeps the piece from being 0 for tiny bodies, where
// read() would return 0 and look finished.
std::size_t upload_piece_size(std::size_t body_length) {
  const float product = static_cast<float>(body_length) * 0.01F;
  const auto truncated = product <= 0.0F ? std::size_t{0} : static_cast<std::size_t>(product);
  return std::max<std::size_t>(100, truncated);
}

// Rounds to the nearest whole percent, so 997 of 1000 already gives 100. An empty total counts as
// complete, which avoids dividing by zero. The clamp only keeps the cast within the range of the
// result type; it does not hold the value to 100.
std::uint8_t upload_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 100;
  const float share = static_cast<float>(sent) / static_cast<float>(total) * 100.0F;
  const float rounded = std::round(share);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0F, 255.0F));
}

// Writes names and values as they are, without escaping, so refused_form_value has to pass them
// first. The file part comes last, and the head ends with the blank line after which the file's
// bytes must follow directly.
std::string storage_form_head(const std::map<std::string, std::string>& fields, std::string_view file_name,
                              std::string_view boundary) {
  std::string head;
  head.reserve(4096);
  for (const auto& [name, value] : fields) {
    head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
    head += value;
    head += "\r\n";
  }
  head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n", boundary, file_name);
  head += "Content-Type: application/octet-stream\r\n\r\n";
  return head;
}

// The leading line break ends the file part, and the two hyphens after the boundary mark the end
// of the whole form.
std::string storage_form_tail(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

// Builds the same bytes that PieceSource delivers, but with the whole file in memory.
std::string storage_form_body(const std::map<std::string, std::string>& fields, std::string_view file_name,
                              std::string_view file, std::string_view boundary) {
  std::string body = storage_form_head(fields, file_name, boundary);
  body += file;
  body += storage_form_tail(boundary);
  return body;
}

// Returns the reason for a refusal, or nothing when the form may be built. Names and the file name
// stand inside quotation marks in the head, so a quotation mark is refused there but allowed in a
// value: a"b passes as a value and fails as a name. The file's contents are not examined.
std::optional<std::string> refused_form_value(const std::map<std::string, std::string>& fields,
                                              std::string_view file_name, std::string_view boundary) {
  // A value with a line break, a quotation mark or the boundary would end its
  // part early or forge another one.
  auto unsafe = [&](std::string_view text, bool quoted) {
    return text.find_first_of(quoted ? std::string_view("\r\n\"") : std::string_view("\r\n")) != std::string_view::npos ||
           text.find(boundary) != std::string_view::npos;
  };
  for (const auto& [name, value] : fields) {
    if (unsafe(name, true)) return fmt::format("s3 form refused: field name {} is not allowed in a form", debug_quote(name));
    if (unsafe(value, false)) return fmt::format("s3 form refused: the value of field {} is not allowed in a form", debug_quote(name));
  }
  if (unsafe(file_name, true)) return fmt::format("s3 form refused: file name {} is not allowed in a form", debug_quote(file_name));
  return std::nullopt;
}

bool is_https_address(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (address.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), address.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::chrono::milliseconds storage_upload_limit(std::uint64_t body_length, std::chrono::milliseconds floor) {
  // At least 50 kB/s: a large recording on a slow line gets the time it needs.
  const auto needed = std::chrono::milliseconds(body_length / 50);
  return std::max(floor, needed);
}

// Fetches the address and fields for one upload. They are only parsed here; s3_multipart_post
// checks the address and the fields before it sends anything.
rt::Task<tl::expected<apis::PresignPostResp, std::string>> PalvrenApiClient::generate_presigned_post(
    std::string path, std::vector<std::pair<std::string, std::string>> query) {
  auto parsed = detail::parse_address(url(path));
  if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
  const std::string address = detail::append_query(*parsed, query);
  auto send = execute_with_middleware(
      client_, detail::limited(detail::bare_request("POST", address), options_.backend_request_timeout),
      get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("presign request failed: " + reply.error().display());
  if (!reply->is_success()) {
    co_return tl::unexpected(fmt::format("presign failed: status={} url={} body={}", detail::status_text(reply->status),
                                         address, detail::reply_excerpt(reply->body)));
  }
  auto form = apis::parse_presign_post_resp(reply->body);
  if (!form) co_return tl::unexpected("presign parse failed: " + form.error());
  co_return std::move(*form);
}

rt::Task<tl::expected<void, std::string>> PalvrenApiClient::s3_multipart_post(std::string form_url,
                                                                               std::map<std::string, std::string> fields,
                                                                               std::string file_name, std::string file,
                                                                               UploadProgress progress) {
  // The recording goes to storage only over TLS, whatever address the
  // presign answer names.
  if (!is_https_address(form_url)) co_return tl::unexpected(std::string("s3 form refused: the storage address is not https"));
  // Made anew for each upload. The check, the head, the tail and the content-type header must all
  // use this same value, or the form can't be taken apart again.
  const std::string boundary = "----palvrenboundary" + detail::random_uuid();
  if (auto refused = refused_form_value(fields, file_name, boundary)) co_return tl::unexpected(std::move(*refused));
  std::FILE* handle = std::fopen(file.c_str(), "rb");
  if (!handle) co_return tl::unexpected(fmt::format("s3 upload failed to open {}: {}", debug_quote(file), std::strerror(errno)));
  std::error_code size_error;
  const std::uint64_t file_size = std::filesystem::file_size(file, size_error);
  // Nothing owns the handle yet, so this return has to close it itself. Once the source below
  // exists it closes the file, and later returns must not.
  if (size_error) {
    std::fclose(handle);
    co_return tl::unexpected(fmt::format("s3 upload failed to open {}: {}", debug_quote(file), size_error.message()));
  }
  auto source = std::make_shared<PieceSource>(storage_form_head(fields, file_name, boundary), handle, file_size,
                                              storage_form_tail(boundary), std::move(progress));
  // Read now because source is moved into the request further down. The time limit and the
  // content-length header both depend on it.
  const std::uint64_t body_length = source->length();

  auto built = http::palvren_http_client_builder()
                   .timeout(storage_upload_limit(body_length, options_.storage_upload_timeout))
                   .build();
  if (!built) co_return tl::unexpected("s3 client build failed: " + built.error().display());
  // The request is sent straight through this client, without the middleware or the default
  // headers that backend calls get.
  const http::HttpClient client = std::move(*built);

  http::HttpRequest request = detail::bare_request("POST", std::move(form_url));
  request.headers.set("content-type", "multipart/form-data; boundary=" + boundary);
  // Must equal the number of bytes the source delivers, which is why read() fails on a file that
  // shrank.
  request.headers.set("content-length", std::to_string(body_length));
  request.body = http::HttpBody::stream(std::move(source));
  auto send = client.send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) {
    using K = http::HttpError::Kind;
    const http::HttpError& e = reply.error();
    // Sorts the failure kinds for the text: these count as request failures, and Receive is shown
    // as body=true. The status flag is always false, because this branch has no reply.
    const bool is_request = e.kind == K::InvalidUrl || e.kind == K::InvalidRequest || e.kind == K::Connect ||
                            e.kind == K::Tls || e.kind == K::Send || e.kind == K::Redirect;
    co_return tl::unexpected(fmt::format("s3 upload (post) failed: timeout={} request={} status={} body={} source={} err={}",
                                         bool_text(e.is_timeout()), bool_text(is_request), bool_text(false),
                                         bool_text(e.kind == K::Receive), error_debug_source(e), debug_text(e)));
  }
  if (!reply->is_success()) {
    co_return tl::unexpected(
        fmt::format("s3 upload failed: status={} body={}", detail::status_text(reply->status),
                    detail::reply_excerpt(reply->body)));
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::services::palvren_api
