#pragma once
// Accessibility: whether the process is trusted to read other applications'
// windows (and the system prompt that asks the user), and the element
// access the window readers are built on.
//
// Backends here are simulated: trust from PALVREN_SIMULATED_ACCESSIBILITY
// ("granted": trusted; anything else: not), elements from a JSON fixture.
//
// Fixture form: {"processes": {"<pid>": <element>}}, an element being
// {"attributes": {"<name>": <value>}}. Values: a JSON string (a text), a
// boolean, a number, {"url": "..."} (an address), {"element": <element>},
// an array (entries: elements, references, texts or other values; read
// as an element list it yields only the elements and the references that
// resolve, in order), null (the attribute has no
// value) or {"error": <code>} (the read fails with that result code). An
// attribute that is not listed is unsupported.
//
// More value forms: {"point": [x, y]} and {"size": [w, h]} (geometry);
// {"ref": "<id>"} (the element whose "id" is that text: the same element,
// also inside arrays); {"sequence": [<value>, ...]} (each read gives the
// next value, the last one repeats: a tree that changes between reads);
// {"after_enable": <value>} (unsupported until "AXManualAccessibility" or
// "AXEnhancedUserInterface" was set and the run loop was pumped: a web
// subtree that a client builds only for assistive clients).

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::platform::accessibility {

inline constexpr const char* kSimulatedTrustVariable = "PALVREN_SIMULATED_ACCESSIBILITY";

class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  virtual bool is_trusted() const = 0;
  // Shows the system prompt when the process is not trusted yet; logs
  // "[Accessibility] prompt_for_trust: already_trusted={}". Does not wait
  // for the user's answer.
  virtual void prompt_for_trust() = 0;
};

class SimulatedAccessibilityTrust final : public AccessibilityTrust {
 public:
  // Trusted as PALVREN_SIMULATED_ACCESSIBILITY says.
  SimulatedAccessibilityTrust();
  explicit SimulatedAccessibilityTrust(bool trusted) : trusted_(trusted) {}

  bool is_trusted() const override { return trusted_.load(); }
  void prompt_for_trust() override;

  void set_trusted(bool trusted) { trusted_.store(trusted); }
  std::size_t prompts() const { return prompts_.load(); }

 private:
  std::atomic<bool> trusted_{false};
  std::atomic<std::size_t> prompts_{0};
};

// Result codes of an attribute read.
enum class AxResult : std::int32_t {
  Success = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  NotImplemented = -25208,
  ApiDisabled = -25211,
  NoValue = -25212,
};

class ElementSource;

// An owned reference to one element: moved, never copied; released when
// dropped. A default-made element is null.
class AxElement {
 public:
  AxElement() = default;
  ~AxElement();
  AxElement(AxElement&& other) noexcept;
  AxElement& operator=(AxElement&& other) noexcept;
  AxElement(const AxElement&) = delete;
  AxElement& operator=(const AxElement&) = delete;

  bool is_null() const { return source_ == nullptr; }
  explicit operator bool() const { return !is_null(); }

 private:
  friend class ElementSource;
  AxElement(std::shared_ptr<ElementSource> source, std::size_t node) : source_(std::move(source)), node_(node) {}
  void release();

  std::shared_ptr<ElementSource> source_;
  std::size_t node_ = 0;
};

// One read: the result code and, on success, the value when it has the
// asked type (a value of another type is dropped: value absent, code
// Success).
template <class T>
struct AttributeRead {
  AxResult code = AxResult::Success;
  std::optional<T> value;
};

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

class ElementSource : public std::enable_shared_from_this<ElementSource> {
 public:
  virtual ~ElementSource() = default;

  // The application element of a process; null when there is none.
  virtual AxElement application(std::int32_t pid) = 0;

  virtual AttributeRead<std::string> read_string(const AxElement& element, std::string_view attribute) = 0;
  // An address, or a text given in its place.
  virtual AttributeRead<std::string> read_url(const AxElement& element, std::string_view attribute) = 0;
  virtual AttributeRead<bool> read_bool(const AxElement& element, std::string_view attribute) = 0;
  virtual AttributeRead<double> read_number(const AxElement& element, std::string_view attribute) = 0;
  virtual AttributeRead<AxElement> read_element(const AxElement& element, std::string_view attribute) = 0;
  // At most `max` elements, in order; entries that are no element (texts,
  // numbers, references that resolve to nothing) are skipped.
  virtual AttributeRead<std::vector<AxElement>> read_elements(const AxElement& element, std::string_view attribute,
                                                              std::size_t max = kNoLimit) = 0;
  // The text entries of an array, in order.
  virtual AttributeRead<std::vector<std::string>> read_strings(const AxElement& element,
                                                               std::string_view attribute) = 0;
  // Writes true.
  virtual AxResult set_bool(const AxElement& element, std::string_view attribute) = 0;
  // A geometry value: (x, y) of a point, (width, height) of a size.
  virtual AttributeRead<std::pair<double, double>> read_point(const AxElement& element, std::string_view attribute);
  virtual AttributeRead<std::pair<double, double>> read_size(const AxElement& element, std::string_view attribute);
  // Whether two references name one element.
  virtual bool same_element(const AxElement& a, const AxElement& b) const;
  // Runs the calling thread's run loop for `duration` so that a client can
  // answer the switches just set.
  virtual void pump_run_loop(std::chrono::milliseconds duration);

  // Elements handed out and not yet released.
  std::size_t live_elements() const { return live_.load(); }
  // Elements handed out since the source was made.
  std::size_t elements_made() const { return made_.load(); }
  // Attribute reads since the source was made.
  std::size_t reads() const { return reads_.load(); }

 protected:
  AxElement make_element(std::size_t node);
  static std::size_t node_of(const AxElement& element) { return element.node_; }
  static bool belongs(const AxElement& element, const ElementSource* source) {
    return element.source_.get() == source;
  }
  void count_read() { reads_.fetch_add(1); }

 private:
  friend class AxElement;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> made_{0};
  std::atomic<std::size_t> reads_{0};
};

// The functions every reader goes through: a failed read, a value of
// another type or no value at all come back absent or empty.
std::optional<std::string> ax_get_string(ElementSource& source, const AxElement& element, std::string_view attribute);
std::optional<std::string> ax_get_url(ElementSource& source, const AxElement& element, std::string_view attribute);
std::optional<AxElement> ax_get_element(ElementSource& source, const AxElement& element, std::string_view attribute);
std::vector<AxElement> ax_get_element_array(ElementSource& source, const AxElement& element,
                                            std::string_view attribute, std::size_t max = kNoLimit);
// A boolean that is true; anything else (no value, another type) is false.
bool ax_get_bool(ElementSource& source, const AxElement& element, std::string_view attribute);
std::vector<std::string> ax_get_string_array(ElementSource& source, const AxElement& element,
                                             std::string_view attribute);
void ax_set_bool(ElementSource& source, const AxElement& element, std::string_view attribute);
// The "AXTitle" of each of the process's "AXWindows", in window order (an
// untitled window is left out); empty when not trusted or no such process.
std::vector<std::string> window_titles_for_pid(ElementSource& source, const AccessibilityTrust& trust,
                                               std::int32_t pid);

// The simulated elements of a fixture. Fails with a text naming the fault
// when the fixture is not of the form above.
tl::expected<std::shared_ptr<ElementSource>, std::string> simulated_elements(std::string_view fixture_json);

// The attributes a simulated source was asked to set (set_bool), in order.
std::vector<std::string> simulated_writes(const ElementSource& source);

// Replaces the processes of a simulated source with those of another
// fixture (the trees a client shows next). The application element of a
// process that is in both stays the same element and shows the new tree;
// other elements handed out before keep naming the old nodes. Fails like
// simulated_elements(); then nothing changes.
tl::expected<void, std::string> simulated_replace(ElementSource& source, std::string_view fixture_json);

// Called before every attribute read of a simulated source, outside its
// lock, with the attribute's name (tests hold a walk here).
using ReadHook = std::function<void(std::string_view attribute)>;
void simulated_set_read_hook(ElementSource& source, ReadHook hook);

// Run-loop pumps a simulated source was asked for.
std::size_t simulated_pumps(const ElementSource& source);

}  // namespace palvren::platform::accessibility
