// Presigned storage uploads: the form from the backend, and the multipart
// post of a file to it, streamed in pieces with progress.

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "services/palvren_api/detail.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::palvren_api {

namespace {

// The body in pieces; each piece the transport takes reports the share of
// the body handed over so far. Sent once: a retry asks for a new form.
class PieceSource final : public http::BodySource {
 public:
  PieceSource(std::string body, UploadProgress progress)
      : body_(std::move(body)), piece_(upload_piece_size(body_.size())), progress_(std::move(progress)) {}

  std::uint64_t length() const override { return body_.size(); }

  tl::expected<std::size_t, std::string> read(char* out, std::size_t max) override {
    std::lock_guard lock(mutex_);
    if (offset_ >= body_.size() || max == 0) return 0;
    if (offset_ == piece_end_) {
      // The transport takes the next piece.
      piece_end_ = std::min(body_.size(), offset_ + piece_);
      if (progress_) progress_(upload_percent(piece_end_, body_.size()));
    }
    const std::size_t n = std::min(max, piece_end_ - offset_);
    std::copy_n(body_.data() + offset_, n, out);
    offset_ += n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string body_;
  std::size_t piece_;
  UploadProgress progress_;
  std::size_t offset_ = 0;
  std::size_t piece_end_ = 0;
};

std::string error_debug_source(const http::HttpError& error) {
  return error.message.empty() ? std::string("None") : fmt::format("Some({})", debug_quote(error.message));
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::size_t upload_piece_size(std::size_t body_length) {
  const float product = static_cast<float>(body_length) * 0.01F;
  const auto truncated = product <= 0.0F ? std::size_t{0} : static_cast<std::size_t>(product);
  return std::max<std::size_t>(100, truncated);
}

std::uint8_t upload_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 100;
  const float share = static_cast<float>(sent) / static_cast<float>(total) * 100.0F;
  const float rounded = std::round(share);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0F, 255.0F));
}

std::string storage_form_body(const std::map<std::string, std::string>& fields, std::string_view file_name,
                              std::string_view file, std::string_view boundary) {
  std::string body;
  body.reserve(file.size() + 4096);
  for (const auto& [name, value] : fields) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
    body += value;
    body += "\r\n";
  }
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n", boundary, file_name);
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += file;
  body += "\r\n";
  body += fmt::format("--{}--\r\n", boundary);
  return body;
}

rt::Task<tl::expected<apis::PresignPostResp, std::string>> PalvrenApiClient::generate_presigned_post(
    std::string path, std::vector<std::pair<std::string, std::string>> query) {
  auto parsed = detail::parse_address(url(path));
  if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
  const std::string address = detail::append_query(*parsed, query);
  auto send = execute_with_middleware(client_, detail::bare_request("POST", address), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("presign request failed: " + reply.error().display());
  if (!reply->is_success()) {
    co_return tl::unexpected(fmt::format("presign failed: status={} url={} body={}", detail::status_text(reply->status),
                                         address, reply->body));
  }
  auto form = apis::parse_presign_post_resp(reply->body);
  if (!form) co_return tl::unexpected("presign parse failed: " + form.error());
  co_return std::move(*form);
}

rt::Task<tl::expected<void, std::string>> PalvrenApiClient::s3_multipart_post(std::string form_url,
                                                                               std::map<std::string, std::string> fields,
                                                                               std::string file_name, std::string file,
                                                                               UploadProgress progress) {
  const std::string boundary = "----palvrenboundary" + detail::random_uuid();
  std::string body = storage_form_body(fields, file_name, file, boundary);
  file.clear();
  file.shrink_to_fit();

  auto built = http::palvren_http_client_builder().timeout(options_.storage_upload_timeout).build();
  if (!built) co_return tl::unexpected("s3 client build failed: " + built.error().display());
  const http::HttpClient client = std::move(*built);

  http::HttpRequest request = detail::bare_request("POST", std::move(form_url));
  request.headers.set("content-type", "multipart/form-data; boundary=" + boundary);
  request.headers.set("content-length", std::to_string(body.size()));
  request.body = http::HttpBody::stream(std::make_shared<PieceSource>(std::move(body), std::move(progress)));
  auto send = client.send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) {
    using K = http::HttpError::Kind;
    const http::HttpError& e = reply.error();
    const bool is_request = e.kind == K::InvalidUrl || e.kind == K::InvalidRequest || e.kind == K::Connect ||
                            e.kind == K::Tls || e.kind == K::Send || e.kind == K::Redirect;
    co_return tl::unexpected(fmt::format("s3 upload (post) failed: timeout={} request={} status={} body={} source={} err={}",
                                         bool_text(e.is_timeout()), bool_text(is_request), bool_text(false),
                                         bool_text(e.kind == K::Receive), error_debug_source(e), debug_text(e)));
  }
  if (!reply->is_success()) {
    co_return tl::unexpected(
        fmt::format("s3 upload failed: status={} body={}", detail::status_text(reply->status), reply->body));
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::services::palvren_api
