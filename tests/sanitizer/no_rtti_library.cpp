#include "no_rtti_library.hpp"

#include <memory>

namespace palvren::testing::no_rtti {
namespace {
struct Held {
  virtual ~Held() = default;
  int value = 1;
};
}  // namespace

int release_a_weakly_held_pointer() {
  auto held = std::make_shared<Held>();
  std::weak_ptr<Held> weak = held;
  const int value = held->value;
  held.reset();  // the last use, a weak reference left: the out-of-line release
  return value + static_cast<int>(weak.expired());
}

}  // namespace palvren::testing::no_rtti
