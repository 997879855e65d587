#pragma once
// Claims: how select() picks its branch without losing what a branch took.
//
// Every select() owns an Arbiter. Its two branches run on a BranchExecutor:
// the calling task's strand plus the branch's ClaimPoint (which select,
// which branch). Whatever a branch waits for learns its ClaimPoint from the
// executor it resumes on, and claims before it commits:
//   - a take (a value received, a lock kept, a notification, a tick) claims
//     under the primitive's lock, for the branch at every level of nested
//     selects. When another branch has won a level the take does not happen
//     (Lost: the value stays where it was and the wait ends as cancelled,
//     its branch being cancelled anyway). The claim is provisional while the
//     take travels to the end of its branch: made final when the branch ends
//     (through the selects it is nested in, each handing it outwards when it
//     completes), dropped when the step of the branch that took ends without
//     ending the branch, which then waits for something else (the take was
//     one step of a longer task, which stays cancellable, as every task is,
//     at its next wait). While another branch holds a provisional claim a
//     take is Busy: it yields and tries again.
//   - a lock grant or a notification handed over by another thread is
//     claimed by the waiter when it resumes; one it may not keep is given
//     back (a grant passes to the next waiter).
//   - a branch that ends claims its own level; if the other branch holds a
//     provisional claim the end is deferred: it wins if that claim is
//     dropped, and is discarded (it took nothing) if that claim is made
//     final.
// Only the final winner's result is returned; making a claim final cancels
// the other branch at once. All of a select tree runs on one strand, so
// apart from hand-overs by other threads (a receive giving a waiting sender
// room) provisional claims are only ever seen on their way outwards.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace palvren::rt::detail {

class Arbiter;

// Where a task runs: its innermost select and branch; empty outside selects.
struct ClaimPoint {
  std::weak_ptr<Arbiter> arbiter;
  const Arbiter* id = nullptr;
  int branch = 0;

  explicit operator bool() const { return id != nullptr; }
  bool operator==(const ClaimPoint& other) const { return id == other.id && branch == other.branch; }
};

enum class Claim { Taken, Lost, Busy };

// The decision of one select. Nested selects share the outermost one's
// mutex, so that a take claims a whole chain at once.
class Arbiter : public std::enable_shared_from_this<Arbiter> {
 public:
  explicit Arbiter(ClaimPoint parent);
  virtual ~Arbiter() = default;
  Arbiter(const Arbiter&) = delete;
  Arbiter& operator=(const Arbiter&) = delete;

  // `branch` ended (with a value or an exception).
  void claim_end(int branch);
  // The select completes with `branch`: the claims its take made further
  // out now belong to the branch this select runs in. Later claims through
  // this select pass (a task started inside a branch may outlive it).
  void finish(int branch);
  // The final winner, or -1.
  int winner() const;

  const ClaimPoint& parent() const { return parent_; }

  static Claim take(const ClaimPoint& point);
  static bool open(const ClaimPoint& point);
  // A step of the task at `point` ran and ended: the task ended, or waits.
  static void step_ended(const ClaimPoint& point);

 protected:
  // `branch` won this select for good: the other must be cancelled. Called
  // under the claim lock, on any thread: it may only post work.
  virtual void claimed(int branch) = 0;

 private:
  template <class Visit>
  static void walk(const ClaimPoint& point, Visit&& visit);
  void make_final_locked(int branch);
  void release_locked();

  ClaimPoint parent_;
  std::shared_ptr<std::mutex> tree_;
  // Guarded by *tree_.
  int winner_ = -1;
  bool final_ = false;
  ClaimPoint holder_;  // the take behind a provisional claim
  int deferred_ = -1;  // a branch that ended behind a provisional claim
  bool finished_ = false;
};

// Claims `point`'s branch at every level for a take. Taken outside selects.
inline Claim claim_take(const ClaimPoint& point) { return point ? Arbiter::take(point) : Claim::Taken; }
// False when a take at `point` is Lost for good.
inline bool claimable(const ClaimPoint& point) { return !point || Arbiter::open(point); }

[[noreturn]] void throw_aborted();

// The executor a select branch runs on: the strand of the selecting task,
// tagged with the branch's ClaimPoint.
class BranchExecutor {
 public:
  using Base = boost::asio::any_io_executor;

  BranchExecutor(Base base, ClaimPoint point) noexcept : base_(std::move(base)), point_(std::move(point)) {}
  BranchExecutor(const BranchExecutor&) noexcept = default;
  BranchExecutor(BranchExecutor&&) noexcept = default;
  BranchExecutor& operator=(const BranchExecutor&) noexcept = default;
  BranchExecutor& operator=(BranchExecutor&&) noexcept = default;

  template <class F>
  void execute(F&& f) const {
    base_.execute(Step<std::decay_t<F>>{std::forward<F>(f), point_});
  }

  template <class P, class = std::enable_if_t<boost::asio::can_query<const Base&, const P&>::value>>
  decltype(auto) query(const P& p) const {
    return boost::asio::query(base_, p);
  }
  template <class P, class = std::enable_if_t<boost::asio::can_require<const Base&, const P&>::value>>
  BranchExecutor require(const P& p) const {
    return BranchExecutor(boost::asio::require(base_, p), point_);
  }
  template <class P, class = std::enable_if_t<boost::asio::can_prefer<const Base&, const P&>::value>>
  BranchExecutor prefer(const P& p) const {
    return BranchExecutor(boost::asio::prefer(base_, p), point_);
  }

  bool operator==(const BranchExecutor& other) const noexcept {
    return point_ == other.point_ && base_ == other.base_;
  }
  bool operator!=(const BranchExecutor& other) const noexcept { return !(*this == other); }

  const Base& base() const { return base_; }
  const ClaimPoint& point() const { return point_; }

 private:
  // One step of the branch's work; tells the claims when it is over.
  template <class F>
  struct Step {
    F f;
    ClaimPoint point;
    void operator()() {
      struct Ended {
        const ClaimPoint& point;
        ~Ended() { Arbiter::step_ended(point); }
      } ended{point};
      f();
    }
  };

  Base base_;
  ClaimPoint point_;
};

// The ClaimPoint of work that runs on `executor`.
inline ClaimPoint claim_point_of(const boost::asio::any_io_executor& executor) {
  if (const auto* branch = executor.target<BranchExecutor>()) return branch->point();
  return {};
}

// The strand under `executor`.
inline boost::asio::any_io_executor base_executor_of(const boost::asio::any_io_executor& executor) {
  if (const auto* branch = executor.target<BranchExecutor>()) return branch->base();
  return executor;
}

}  // namespace palvren::rt::detail
