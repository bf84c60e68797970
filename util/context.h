// Cancellation, deadlines and request-scoped values passed as the first
// argument of operations that may wait (Go's context.Context). A Context is
// a cheap handle to shared state; copies observe the same cancellation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "util/errors.h"
#include "util/value.h"

namespace halyard {

// Err() of a context whose cancel function was called: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

// A key of a context value; keys compare by address, so declare each one
// once, as `static const ContextKey<T> kName;`.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace internal {
struct CancelState;
struct ContextAccess;

// One link of a context's chain: a value (key set) or a point of
// cancellation. The root context has no link at all.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  const void* value = nullptr;
  std::shared_ptr<CancelState> cs;  // null: never done
};

// A value link that holds its value, so that WithValue allocates once: a
// request's context takes a dozen values.
template <class T>
struct ContextValueNode final : ContextNode {
  explicit ContextValueNode(T v) : held(std::move(v)) {}
  const T held;
};

// A value link whose value is made in place, for a value that cannot be
// moved; the caller fills it through the pointer WithValueInPlace returns.
template <class T>
struct ContextInPlaceNode final : ContextNode {
  T held;
};

// Several value links and their values in one block (see WithValues). The
// block owns itself only through the outermost link: an inner link's
// parent names the one before it without a count, which would make a
// cycle. Only a lookup walks a chain, and it starts at a context's own
// link, which holds the block.
template <class... T>
struct ContextValuesBlock {
  explicit ContextValuesBlock(T... v) : held(std::move(v)...) {}
  std::array<ContextNode, sizeof...(T)> links;
  const std::tuple<T...> held;
};
}  // namespace internal

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();
  // A default-constructed Context is Background().
  Context();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, nullopt before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  // Blocks until done or until timeout elapses; true when done. Without a
  // timeout on a context that can never be done this blocks forever.
  bool Wait(std::optional<Duration> timeout = std::nullopt) const;
  // Registers f to run once when the context is done, on the thread that
  // cancels it (at once, on this thread, if already done). Returns an id for
  // RemoveOnDone. f must not block: it may run on the shared timer thread.
  uint64_t OnDone(std::function<void()> f) const;
  // Unregisters a callback; a callback already running is not waited for.
  void RemoveOnDone(uint64_t id) const;

  // The value stored under key by WithValue on this context or an ancestor
  // (the nearest wins), or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

 private:
  friend struct internal::ContextAccess;
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  template <class T>
  friend std::pair<Context, std::shared_ptr<T>> WithValueInPlace(const Context&, const ContextKey<T>&);
  template <class... T>
  friend Context WithValues(const Context&, std::pair<const ContextKey<T>*, T>...);

  explicit Context(std::shared_ptr<const internal::ContextNode> node);
  const void* lookup(const void* key) const;
  static Context withValue(const Context& parent, const void* key, std::shared_ptr<internal::ContextNode> n);

  // Null for the root: a context made from nothing touches no count that
  // every thread shares.
  std::shared_ptr<const internal::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// Cancels the context it was made with (see WithCancelHandle); a default
// one does nothing. Copies cancel the same context.
class CancelHandle {
 public:
  CancelHandle() = default;
  void operator()() const;

 private:
  friend struct internal::ContextAccess;
  explicit CancelHandle(std::shared_ptr<internal::CancelState> cs) : cs_(std::move(cs)) {}
  std::shared_ptr<internal::CancelState> cs_;
};

// A child context cancelled by the returned function or with its parent.
// Call the function when the work is over: it releases the child's link to
// the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithCancel with a handle in place of the function, which costs a block
// of its own: for a context made for every request.
std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent);
// A child that is also done, with ErrDeadlineExceeded, at the deadline (or at
// the parent's, when that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline);
// WithDeadline(parent, now + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child carrying value under key; cancellation is the parent's.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto n = std::make_shared<internal::ContextValueNode<T>>(std::move(value));
  n->value = &n->held;
  return Context::withValue(parent, &key, std::move(n));
}

// WithValue with the value default-made inside the link: one allocation,
// and the value need not move. The returned pointer shares the link's
// ownership; the value must be filled before the context is shared.
template <class T>
std::pair<Context, std::shared_ptr<T>> WithValueInPlace(const Context& parent, const ContextKey<T>& key) {
  auto n = std::make_shared<internal::ContextInPlaceNode<T>>();
  n->value = &n->held;
  std::shared_ptr<T> value(n, &n->held);
  return {Context::withValue(parent, &key, std::move(n)), std::move(value)};
}

// WithValue for each pair in turn, the last given nearest (a later key
// hides an earlier one), in one allocation: a request's context takes
// several values at once.
template <class... T>
Context WithValues(const Context& parent, std::pair<const ContextKey<T>*, T>... values) {
  static_assert(sizeof...(T) > 0);
  auto b = std::make_shared<internal::ContextValuesBlock<T...>>(std::move(values.second)...);
  const void* keys[] = {values.first...};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((b->links[I].value = &std::get<I>(b->held)), ...);
  }(std::index_sequence_for<T...>{});
  for (size_t i = 0; i < sizeof...(T); i++) {
    internal::ContextNode& link = b->links[i];
    link.key = keys[i];
    // Not counted: see ContextValuesBlock.
    link.parent = i == 0 ? parent.node_ : std::shared_ptr<const internal::ContextNode>(std::shared_ptr<void>(), &b->links[i - 1]);
    if (parent.node_) link.cs = parent.node_->cs;
  }
  return Context(std::shared_ptr<const internal::ContextNode>(b, &b->links.back()));
}

}  // namespace halyard
