#include "runtime/detail/wait.hpp"

#include <boost/asio/execution_context.hpp>

namespace palvren::rt::detail {

namespace {

// Owns the wait registry of one execution context. When the context shuts
// down, the registry abandons every wait still pending, so that their
// handlers (and the coroutine frames they own) are destroyed while the
// context still exists.
class WaitRegistryService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistryService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), registry_(std::make_shared<WaitRegistry>()) {}

  void shutdown() override { registry_->close(); }

  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<WaitRegistry> registry_;
};

}  // namespace

std::shared_ptr<WaitRegistry> wait_registry(boost::asio::execution_context& context) {
  return boost::asio::use_service<WaitRegistryService>(context).registry();
}

}  // namespace palvren::rt::detail
