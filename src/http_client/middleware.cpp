/*
 * Passes a request through a list of layers and, after the last one, to the HTTP client. Each
 * layer receives a Next that points one place further along the same immutable chain, and the
 * results return through the layers in reverse. With two layers, index 0 and 1 call handle() and
 * index 2 sends.
 */
#include "http_client/middleware.hpp"

namespace palvren::http {

struct Next::Chain {
  HttpClient client;
  MiddlewareList layers;
};

namespace {

rt::Task<HttpResult> run_from(std::shared_ptr<const Next::Chain> chain, std::size_t index, HttpRequest request,
                              Extensions extensions) {
  // The task is made outside the co_await: g++ 12 may destroy temporaries of
  // a co_await expression (here the arguments) twice.
  if (index >= chain->layers.size()) {
    // The extensions end here: the client takes only the request.
    auto send = chain->client.send(std::move(request));
    HttpResult result = co_await std::move(send);
    co_return result;
  }
  // This copy and the by-value `chain` keep the layer alive while the task is suspended, even if
  // the client object is gone.
  auto layer = chain->layers[index];
  Next rest(chain, index + 1);
  auto handled = layer->handle(std::move(request), std::move(extensions), std::move(rest));
  HttpResult result = co_await std::move(handled);
  co_return result;
}

}  // namespace

Extensions::Extensions() : state_(std::make_shared<State>()) {}

rt::Task<HttpResult> Next::run(HttpRequest request, Extensions extensions) const {
  // The index is not advanced here, so a layer that calls run() again starts at the same following
  // layer.
  return run_from(chain_, index_, std::move(request), std::move(extensions));
}

ClientWithMiddleware::ClientWithMiddleware(HttpClient client, MiddlewareList layers)
    : chain_(std::make_shared<const Next::Chain>(Next::Chain{std::move(client), std::move(layers)})) {}

rt::Task<HttpResult> ClientWithMiddleware::execute(HttpRequest request, Extensions extensions) const {
  return run_from(chain_, 0, std::move(request), std::move(extensions));
}

const HttpClient& ClientWithMiddleware::client() const { return chain_->client; }

std::size_t ClientWithMiddleware::layer_count() const { return chain_->layers.size(); }

}  // namespace palvren::http
