#pragma once
// select(): both tasks run on the calling task's strand, each on a
// BranchExecutor that names its branch. A branch claims the select when it
// takes something or when it ends (see claim.hpp); the first claim cancels
// the other branch, and select() returns once both have ended.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/claim.hpp"

namespace palvren::rt::detail {

inline void claim_end(const ClaimPoint& point) {
  if (auto arbiter = point.arbiter.lock()) arbiter->claim_end(point.branch);
}

// Runs one branch and claims its select when it ends, whether with a value
// or an exception (a take inside it may have claimed it before). Its value
// travels in an optional so that results that cannot be default-constructed
// fit the completion.
template <class T>
Task<std::optional<SelectValue<T>>> select_branch(Task<T> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  const ClaimPoint point = claim_point_of(executor);
  std::optional<SelectValue<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      T value = co_await std::move(task);
      out.emplace(std::move(value));
    }
  } catch (...) {
    claim_end(point);
    throw;
  }
  claim_end(point);
  co_return out;
}

template <class A, class B, class Handler>
class SelectOp final : public Arbiter {
 public:
  using Result = std::variant<SelectValue<A>, SelectValue<B>>;

  SelectOp(ClaimPoint parent, boost::asio::any_io_executor strand, Handler handler)
      : Arbiter(std::move(parent)), strand_(std::move(strand)), handler_(std::move(handler)) {}

  void start(Task<A> a, Task<B> b) {
    namespace asio = boost::asio;
    auto self = shared();
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot_ = slot;
      slot.template emplace<Forward>(Forward{self});
    }
    asio::co_spawn(BranchExecutor(strand_, ClaimPoint{self, this, 0}), select_branch<A>(std::move(a)),
                   asio::bind_cancellation_slot(signals_[0].slot(), Done<0>{self}));
    asio::co_spawn(BranchExecutor(strand_, ClaimPoint{self, this, 1}), select_branch<B>(std::move(b)),
                   asio::bind_cancellation_slot(signals_[1].slot(), Done<1>{self}));
  }

 private:
  // The selecting task was cancelled: both branches are.
  struct Forward {
    std::weak_ptr<SelectOp> op;
    void operator()(boost::asio::cancellation_type_t type) const {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto o = op.lock()) {
        o->cancel_branch(0, type);
        o->cancel_branch(1, type);
      }
    }
  };

  template <int I>
  struct Done {
    std::shared_ptr<SelectOp> op;
    template <class V>
    void operator()(std::exception_ptr e, std::optional<V> value) {
      op->template ended<I>(std::move(e), std::move(value));
    }
  };

  std::shared_ptr<SelectOp> shared() { return std::static_pointer_cast<SelectOp>(shared_from_this()); }

  void claimed(int branch) override {
    boost::asio::post(strand_, [op = shared(), other = 1 - branch] {
      op->cancel_branch(other, boost::asio::cancellation_type::terminal);
    });
  }

  // On the strand.
  void cancel_branch(int i, boost::asio::cancellation_type_t type) {
    if (!ended_[i]) signals_[i].emit(type);
  }

  template <int I, class V>
  void ended(std::exception_ptr e, std::optional<V> value) {
    if (!ended_[0] && !ended_[1]) first_ = I;
    ended_[I] = true;
    errors_[I] = std::move(e);
    if constexpr (I == 0) {
      value0_ = std::move(value);
    } else {
      value1_ = std::move(value);
    }
    if (ended_[0] && ended_[1]) complete();
  }

  void complete() {
    int w = winner();
    if (w == -1) w = first_;
    finish(w);
    if (slot_.is_connected()) slot_.clear();
    std::exception_ptr error = errors_[w];
    std::optional<Result> result;
    if (!error) {
      if (w == 0 && value0_) result.emplace(std::in_place_index<0>, std::move(*value0_));
      if (w == 1 && value1_) result.emplace(std::in_place_index<1>, std::move(*value1_));
      if (!result)
        error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    }
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto executor = boost::asio::get_associated_executor(handler);
    // The branches' frames are still unwinding (this runs inside their
    // completion): their cancellation signals, held here, must outlive that.
    boost::asio::post(executor, [h = std::move(handler), error, r = std::move(result), keep = shared()]() mutable {
      std::move(h)(error, std::move(r));
    });
  }

  boost::asio::any_io_executor strand_;
  std::optional<Handler> handler_;
  boost::asio::cancellation_slot slot_;
  // Used on the strand only.
  boost::asio::cancellation_signal signals_[2];
  bool ended_[2] = {false, false};
  int first_ = 0;
  std::exception_ptr errors_[2];
  std::optional<SelectValue<A>> value0_;
  std::optional<SelectValue<B>> value1_;
};

template <class A, class B>
struct StartSelect {
  boost::asio::any_io_executor executor;

  template <class Handler>
  void operator()(Handler&& handler, Task<A> a, Task<B> b) const {
    using Op = SelectOp<A, B, std::decay_t<Handler>>;
    auto op = std::make_shared<Op>(claim_point_of(executor), base_executor_of(executor),
                                   std::forward<Handler>(handler));
    op->start(std::move(a), std::move(b));
  }
};

}  // namespace palvren::rt::detail

namespace palvren::rt {

template <class A, class B>
Task<std::variant<SelectValue<A>, SelectValue<B>>> select(Task<A> a, Task<B> b) {
  namespace asio = boost::asio;
  using Result = std::variant<SelectValue<A>, SelectValue<B>>;
  auto executor = co_await asio::this_coro::executor;
  // Built outside the co_await expression: g++ 12 mishandles temporaries in
  // it.
  detail::StartSelect<A, B> start{executor};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
      std::move(start), asio::use_awaitable, std::move(a), std::move(b));
  std::optional<Result> result = co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace palvren::rt
