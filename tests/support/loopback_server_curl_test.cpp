// The loopback server as libcurl (the product's HTTP client) sees it.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/loopback_server.hpp"

namespace palvren::testing {
namespace {

using namespace std::chrono_literals;

// Makes real requests to the loopback server through libcurl's easy interface and checks what a
// caller gets back: the curl result code, the HTTP status and the body bytes received. Each test
// sets up routes, starts the server and calls perform(), which uses a fresh handle per request, so
// no connection or trust setting carries over. One test runs a table of trust failures and broken
// responses; the other posts a large body with an Expect header and checks what the server logged.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may call this several times for one response, so it appends. Returning any other number
// than the bytes offered would make the transfer fail.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

enum class CaBy { File, Blob, Nothing };

CurlReply perform(const LoopbackServer& server, const std::string& path, CaBy ca, const std::string* post = nullptr) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = server.url(path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // CURL_BLOB_COPY has libcurl take its own copy of the PEM text during setopt.
  curl_blob blob{const_cast<char*>(server.ca_pem().data()), server.ca_pem().size(), CURL_BLOB_COPY};
  const std::string ca_file = server.ca_file().string();
  if (ca == CaBy::File) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (ca == CaBy::Blob) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_slist* headers = nullptr;
  if (post != nullptr) {
    // libcurl keeps only this pointer, so `post` must stay alive until the transfer ends. The
    // explicit size below saves it from measuring the body as a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    headers = curl_slist_append(headers, "Expect: 100-continue");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  reply.code = curl_easy_perform(curl);
  // The status stays 0 when no response arrived, as with a failed handshake or a dropped
  // connection.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to this list during the transfer, so it is freed only afterwards; freeing a
  // null list does nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

TEST(LoopbackServerWithCurl, TrustFailuresAndBrokenResponsesSurfaceAsCurlErrors) {
  LoopbackServer server;
  server.on("GET", "/ok", Response::text("fine"));
  server.on("GET", "/drop", Response::dropped());
  server.on("GET", "/cut", Response::text("0123456789").with_truncated_body(3));
  server.on("GET", "/slow", Response::text("abcdef").with_slow_body(2, 5ms));
  server.start();

  struct Case {
    const char* path;
    CaBy ca;
    CURLcode code;
    long status;
    const char* body;
  };
  // An HTTP error is still CURLE_OK, as /missing shows with 404. A body cut after 3 of 10 bytes
  // keeps its 200 and "012" but gives CURLE_PARTIAL_FILE.
  const Case cases[] = {
      {"/ok", CaBy::File, CURLE_OK, 200, "fine"},
      {"/ok", CaBy::Blob, CURLE_OK, 200, "fine"},
      {"/ok", CaBy::Nothing, CURLE_PEER_FAILED_VERIFICATION, 0, ""},
      {"/drop", CaBy::File, CURLE_GOT_NOTHING, 0, ""},
      {"/cut", CaBy::File, CURLE_PARTIAL_FILE, 200, "012"},
      {"/slow", CaBy::Blob, CURLE_OK, 200, "abcdef"},
      {"/missing", CaBy::File, CURLE_OK, 404, "no route for GET /missing\n"},
  };
  for (const auto& c : cases) {
    CurlReply reply = perform(server, c.path, c.ca);
    EXPECT_EQ(reply.code, c.code) << c.path << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST(LoopbackServerWithCurl, AnswersExpectContinueAndKeepsTheBody) {
  LoopbackServer server;
  server.on("POST", "/recordings/generate-presigned-post",
            [](const Request& r) { return Response::json(std::to_string(r.body.size()), 201); });
  server.start();

  const std::string body(100000, 'x');
  CurlReply reply = perform(server, "/recordings/generate-presigned-post", CaBy::File, &body);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "100000");
  const auto request = server.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("Expect"), "100-continue");
  EXPECT_EQ(request->body, body);
}

}  // namespace
}  // namespace palvren::testing
