#include "runtime/detail/claim.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace palvren::rt::detail {

Arbiter::Arbiter(ClaimPoint parent) : parent_(std::move(parent)) {
  auto outer = parent_.arbiter.lock();
  tree_ = outer ? outer->tree_ : std::make_shared<std::mutex>();
}

// Visits `point`'s chain outwards, up to the first select that has returned
// (or is gone); `visit(arbiter, branch)` returns false to stop. Under the
// claim lock, which every level shares.
template <class Visit>
void Arbiter::walk(const ClaimPoint& point, Visit&& visit) {
  std::shared_ptr<Arbiter> level = point.arbiter.lock();
  int branch = point.branch;
  while (level && !level->finished_) {
    if (!visit(*level, branch)) return;
    branch = level->parent_.branch;
    level = level->parent_.arbiter.lock();
  }
}

void Arbiter::make_final_locked(int branch) {
  const bool already = final_ && winner_ == branch;
  winner_ = branch;
  final_ = true;
  holder_ = {};
  deferred_ = -1;
  if (!already) claimed(branch);
}

void Arbiter::release_locked() {
  winner_ = -1;
  final_ = false;
  holder_ = {};
  if (deferred_ != -1) make_final_locked(deferred_);
}

void Arbiter::claim_end(int branch) {
  std::lock_guard<std::mutex> lock(*tree_);
  if (finished_) return;
  if (winner_ == -1 || winner_ == branch) {
    make_final_locked(branch);
  } else if (!final_) {
    deferred_ = branch;
  }
}

void Arbiter::finish(int branch) {
  std::lock_guard<std::mutex> lock(*tree_);
  finished_ = true;
  // What the winner took on its way out is the enclosing branch's now.
  const ClaimPoint mine{weak_from_this(), this, branch};
  walk(parent_, [&](Arbiter& a, int) {
    if (!a.final_ && a.holder_ == mine) a.holder_ = parent_;
    return true;
  });
}

int Arbiter::winner() const {
  std::lock_guard<std::mutex> lock(*tree_);
  return final_ ? winner_ : -1;
}

bool Arbiter::open(const ClaimPoint& point) {
  auto first = point.arbiter.lock();
  if (!first) return true;
  std::lock_guard<std::mutex> lock(*first->tree_);
  bool open = true;
  walk(point, [&](Arbiter& a, int branch) {
    open = !(a.final_ && a.winner_ != branch);
    return open;
  });
  return open;
}

Claim Arbiter::take(const ClaimPoint& point) {
  auto first = point.arbiter.lock();
  if (!first) return Claim::Taken;
  std::lock_guard<std::mutex> lock(*first->tree_);
  Claim claim = Claim::Taken;
  walk(point, [&](Arbiter& a, int branch) {
    if (a.winner_ == -1 || a.winner_ == branch) return true;
    if (a.final_) {
      claim = Claim::Lost;
      return false;
    }
    claim = Claim::Busy;
    return true;
  });
  if (claim != Claim::Taken) return claim;
  walk(point, [&](Arbiter& a, int branch) {
    if (!a.final_) {
      a.winner_ = branch;
      a.holder_ = point;
    }
    return true;
  });
  return Claim::Taken;
}

void Arbiter::step_ended(const ClaimPoint& point) {
  auto level = point.arbiter.lock();
  if (!level) return;
  std::lock_guard<std::mutex> lock(*level->tree_);
  // Only a take made in this branch that did not end it: the branch waits
  // for something else now, and its claims are dropped.
  if (level->finished_ || level->final_ || !(level->holder_ == point)) return;
  walk(point, [&](Arbiter& a, int) {
    if (!a.final_ && a.holder_ == point) a.release_locked();
    return true;
  });
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace palvren::rt::detail
