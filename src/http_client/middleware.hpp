#pragma once
// Middleware layers around an HTTP client.
//
// A layer sees each request on its way out and its result on the way back.
// It may change the request, run the rest of the chain zero, one or several
// times (with copies from HttpRequest::try_clone(), which gives nothing for
// a stream that cannot be rewound), and return the result it chooses. Layers
// are shared by every client built with them and by concurrent requests:
// they keep no per-request state in members.
//
//   class AddHeader final : public Middleware {
//     rt::Task<HttpResult> handle(HttpRequest request, Extensions ext, Next next) override {
//       request.headers.set("x-a", "1");
//       co_return co_await next.run(std::move(request), std::move(ext));
//     }
//   };
//   ClientWithMiddleware client(palvren_http_client(), {std::make_shared<AddHeader>()});
//   auto result = co_await client.execute(HttpRequest::get(url));
//
// An error a layer raises itself is HttpError::middleware("...") and reads
// "middleware error: ..." when displayed.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "http_client/client.hpp"

namespace palvren::http {

// Values attached to one logical request, seen by every layer and by every
// attempt of it. Copies share the same values.
class Extensions {
 public:
  Extensions();

  template <class T>
  void insert(T value) {
    std::lock_guard lock(state_->mutex);
    state_->values[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  // A copy of the value of type T, or nullopt.
  template <class T>
  std::optional<T> get() const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->values.find(std::type_index(typeid(T)));
    if (it == state_->values.end()) return std::nullopt;
    return *std::static_pointer_cast<T>(it->second);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;
  };
  std::shared_ptr<State> state_;
};

class Middleware;
using MiddlewareList = std::vector<std::shared_ptr<Middleware>>;

// The rest of the chain after a layer. Cheap to copy; run() may be called
// any number of times.
class Next {
 public:
  rt::Task<HttpResult> run(HttpRequest request, Extensions extensions = {}) const;

  struct Chain;
  Next(std::shared_ptr<const Chain> chain, std::size_t index) : chain_(std::move(chain)), index_(index) {}

 private:
  std::shared_ptr<const Chain> chain_;
  std::size_t index_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual rt::Task<HttpResult> handle(HttpRequest request, Extensions extensions, Next next) = 0;
};

// An HTTP client wrapped in layers; the first layer is the outermost (it
// sees the request first and the result last). The layer list is fixed when
// the client is built.
class ClientWithMiddleware {
 public:
  ClientWithMiddleware(HttpClient client, MiddlewareList layers);

  rt::Task<HttpResult> execute(HttpRequest request, Extensions extensions = {}) const;

  const HttpClient& client() const;
  std::size_t layer_count() const;

 private:
  std::shared_ptr<const Next::Chain> chain_;
};

}  // namespace palvren::http
