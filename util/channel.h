// Go-style channels and select for the few places that really are a queue
// or a signal (signal delivery, shutdown notices, hand-over between tasks).
// Share a channel as std::shared_ptr<Channel<T>> (MakeChannel<T>(n)).
#pragma once

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/value.h"

namespace halyard::util {

// How a receive or a select ended.
enum class RecvStatus {
  kValue,     // a value was received
  kClosed,    // the channel is closed and drained
  kTimeout,   // the timeout passed (or, with a zero timeout, nothing was ready)
  kCanceled,  // the context was done
};

template <class T>
struct ReceiveResult {
  RecvStatus status = RecvStatus::kTimeout;
  std::optional<T> value;  // set only with kValue
  bool ok() const { return status == RecvStatus::kValue; }
};

// The outcome of Select: the index of the case that fired (in the order
// given) with kValue or kClosed, or -1 with kTimeout or kCanceled.
struct SelectResult {
  int index = -1;
  RecvStatus status = RecvStatus::kTimeout;
};

namespace detail {

inline constexpr int kNotFired = -1;
inline constexpr int kTimedOut = -2;
inline constexpr int kCanceled = -3;

// One blocked receive or select. A sender claims it under its mutex, so a
// select that waits on several channels takes exactly one value.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  int fired = kNotFired;
  bool closed = false;
};

enum class Poll { kValue, kClosed, kEmpty };

class SelectSource {
 public:
  virtual ~SelectSource() = default;
  // Takes a ready value (into the case's destination) or notes a close.
  virtual Poll TryRecv() = 0;
  // Queues w for case index; when something is ready instead, claims w for
  // index (unless already claimed) and returns true.
  virtual bool Enqueue(Waiter* w, int index) = 0;
  virtual void Dequeue(Waiter* w) = 0;
};

SelectResult SelectImpl(std::span<SelectSource* const> sources, std::optional<Duration> timeout,
                        const Context* ctx);

template <class T>
class ChannelSource;

// A channel's buffer: a ring that grows by doubling up to the channel's
// capacity and then keeps its slots, so a value queued costs no heap block
// of its own (a deque took one per value of a large record).
template <class T>
class Ring {
 public:
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  // The caller keeps the size within limit.
  void push_back(T&& v, std::size_t limit) {
    if (n_ == slots_.size()) grow(limit);
    std::size_t i = head_ + n_;
    if (i >= slots_.size()) i -= slots_.size();
    slots_[i].emplace(std::move(v));
    n_++;
  }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    n_--;
  }

 private:
  void grow(std::size_t limit) {
    std::size_t next = std::min(std::max<std::size_t>(2 * slots_.size(), 4), limit);
    if (next <= n_) next = n_ + 1;
    std::vector<std::optional<T>> grown(next);
    for (std::size_t k = 0; k < n_; k++) {
      std::size_t i = head_ + k;
      if (i >= slots_.size()) i -= slots_.size();
      grown[k] = std::move(slots_[i]);
    }
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

}  // namespace detail

template <class T>
class Channel {
 public:
  // capacity 0 is unbuffered: Send waits for a receiver, as in Go.
  explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}
  ~Channel() {
    for (sender* s : senders_) delete s->parked;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is buffered or taken by a receiver; false when
  // the channel is or becomes closed (the value is then dropped).
  bool Send(T v) {
    std::unique_lock lock(m_);
    if (closed_) return false;
    if (deliverLocked(v)) return true;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v), cap_);
      return true;
    }
    sender s{&v};
    senders_.push_back(&s);
    sendCv_.wait(lock, [&] { return s.done || closed_; });
    if (s.done) return true;
    std::erase(senders_, &s);
    return false;
  }

  // Send that gives up after timeout: kTimeout leaves nothing in the
  // channel (the caller still owns the value), kClosed when it is closed.
  enum class SendStatus { kSent, kClosed, kTimeout };
  SendStatus SendFor(const T& value, Duration timeout) {
    T v = value;
    std::unique_lock lock(m_);
    if (closed_) return SendStatus::kClosed;
    if (deliverLocked(v)) return SendStatus::kSent;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v), cap_);
      return SendStatus::kSent;
    }
    sender s{&v};
    senders_.push_back(&s);
    auto deadline = std::chrono::steady_clock::now() + timeout.chrono();
    sendCv_.wait_until(lock, deadline, [&] { return s.done || closed_; });
    if (s.done) return SendStatus::kSent;
    std::erase(senders_, &s);
    return closed_ ? SendStatus::kClosed : SendStatus::kTimeout;
  }

  // Never blocks, yet sends as Send does: v goes at once when it can, else
  // it waits in the channel in the place of a blocked sender, and taken
  // runs when a receiver takes it (on that receiver's thread, under the
  // channel's lock: it must be short and must not touch this channel). A
  // close drops a waiting value and taken never runs. Returns false only
  // when the channel is closed; taken runs before Offer returns when v goes
  // at once. A sender without a thread of its own: a ticker on a timer.
  bool Offer(T v, std::function<void()> taken) {
    std::unique_lock lock(m_);
    if (closed_) return false;
    if (!deliverLocked(v)) {
      if (buf_.size() >= cap_) {
        auto* p = new parkedSend{std::move(v), std::move(taken), {}};
        p->s.value = &p->value;
        p->s.parked = p;
        senders_.push_back(&p->s);
        return true;
      }
      buf_.push_back(std::move(v), cap_);
    }
    lock.unlock();
    if (taken) taken();
    return true;
  }

  // Never blocks: false when closed, full, or (unbuffered) no receiver waits.
  bool TrySend(T v) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (deliverLocked(v)) return true;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v), cap_);
      return true;
    }
    return false;
  }

  // Never blocks: hands over values from the front, in order, for as long
  // as each goes at once (to a waiting receiver, else into the buffer),
  // under one lock, so a batch costs its reader one wake-up. Returns how
  // many went (those are moved from); 0 when closed. buffered, when given,
  // gets the number of values buffered afterwards, read under that lock.
  std::size_t TrySendMany(std::span<T> values, std::size_t* buffered = nullptr) {
    std::lock_guard lock(m_);
    if (closed_) return 0;
    std::size_t n = 0;
    while (n < values.size() && deliverLocked(values[n])) n++;
    while (n < values.size() && buf_.size() < cap_) buf_.push_back(std::move(values[n++]), cap_);
    if (buffered) *buffered = buf_.size();
    return n;
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    auto r = recv(std::nullopt, nullptr);
    return std::move(r.value);
  }
  // A value when one is ready now, else nullopt (also when closed).
  std::optional<T> TryReceive() {
    std::optional<T> out;
    std::lock_guard lock(m_);
    pollLocked(&out);
    return out;
  }
  // Never blocks: moves up to max values that are ready now onto the end
  // of out, in order, under one lock; returns how many.
  std::size_t TryReceiveMany(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    while (n < max && takeLocked([&out](T&& v) { out.push_back(std::move(v)); })) n++;
    return n;
  }
  // Waits at most timeout.
  ReceiveResult<T> ReceiveFor(Duration timeout) { return recv(timeout, nullptr); }
  // Waits until a value, the close, or ctx is done (kCanceled).
  ReceiveResult<T> Receive(const Context& ctx) { return recv(std::nullopt, &ctx); }
  ReceiveResult<T> Receive(const Context& ctx, Duration timeout) { return recv(timeout, &ctx); }

  // Wakes every blocked receiver (kClosed) and sender (false). Buffered
  // values stay receivable. Closing twice is harmless.
  void Close() {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    for (const receiver& r : receivers_) {
      std::lock_guard wl(r.w->m);
      if (r.w->fired == detail::kNotFired) {
        r.w->fired = r.index;
        r.w->closed = true;
        r.w->cv.notify_one();
      }
    }
    receivers_.clear();
    for (sender* s : senders_) delete s->parked;
    senders_.clear();
    sendCv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  // Values buffered now.
  std::size_t Len() const {
    std::lock_guard lock(m_);
    return buf_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  friend class detail::ChannelSource<T>;

  struct parkedSend;
  struct sender {
    T* value = nullptr;
    bool done = false;
    parkedSend* parked = nullptr;  // an Offer's, owned by the channel
  };
  struct parkedSend {
    T value;
    std::function<void()> taken;
    sender s;
  };
  // A sender's value was taken: a blocked Send returns, an Offer's waiting
  // value is told and freed.
  void senderDoneLocked(sender* s) {
    if (parkedSend* p = s->parked) {
      if (p->taken) p->taken();
      delete p;
      return;
    }
    s->done = true;
    sendCv_.notify_all();
  }
  struct receiver {
    detail::Waiter* w;
    int index;
    std::optional<T>* dest;
  };

  // Hands v to a blocked receiver, skipping selects that already fired.
  bool deliverLocked(T& v) {
    while (!receivers_.empty()) {
      receiver r = receivers_.front();
      receivers_.pop_front();
      std::lock_guard wl(r.w->m);
      if (r.w->fired != detail::kNotFired) continue;
      r.w->fired = r.index;
      if (r.dest) *r.dest = std::move(v);
      r.w->cv.notify_one();
      return true;
    }
    return false;
  }

  // Hands the oldest value (buffered, else a blocked sender's) to put;
  // false when there is none.
  template <class Put>
  bool takeLocked(Put&& put) {
    if (!buf_.empty()) {
      put(std::move(buf_.front()));
      buf_.pop_front();
      if (!senders_.empty()) {
        sender* s = senders_.front();
        senders_.pop_front();
        buf_.push_back(std::move(*s->value), cap_);
        senderDoneLocked(s);
      }
      return true;
    }
    if (!senders_.empty()) {
      sender* s = senders_.front();
      senders_.pop_front();
      put(std::move(*s->value));
      senderDoneLocked(s);
      return true;
    }
    return false;
  }

  detail::Poll pollLocked(std::optional<T>* dest) {
    std::optional<T> scratch;
    std::optional<T>& out = dest ? *dest : scratch;
    if (takeLocked([&out](T&& v) { out = std::move(v); })) return detail::Poll::kValue;
    return closed_ ? detail::Poll::kClosed : detail::Poll::kEmpty;
  }

  detail::Poll tryRecv(std::optional<T>* dest) {
    std::lock_guard lock(m_);
    return pollLocked(dest);
  }

  bool enqueue(detail::Waiter* w, int index, std::optional<T>* dest) {
    std::lock_guard lock(m_);
    {
      std::lock_guard wl(w->m);
      if (w->fired != detail::kNotFired) return true;
      detail::Poll p = pollLocked(dest);
      if (p != detail::Poll::kEmpty) {
        w->fired = index;
        w->closed = p == detail::Poll::kClosed;
        return true;
      }
    }
    receivers_.push_back(receiver{w, index, dest});
    return false;
  }

  void dequeue(detail::Waiter* w) {
    std::lock_guard lock(m_);
    std::erase_if(receivers_, [w](const receiver& r) { return r.w == w; });
  }

  ReceiveResult<T> recv(std::optional<Duration> timeout, const Context* ctx);

  mutable std::mutex m_;
  std::condition_variable sendCv_;
  detail::Ring<T> buf_;
  const std::size_t cap_;
  bool closed_ = false;
  std::deque<sender*> senders_;  // blocked in Send or waiting from Offer, oldest first
  std::deque<receiver> receivers_;
};

template <class T>
std::shared_ptr<Channel<T>> MakeChannel(std::size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

namespace detail {

template <class T>
class ChannelSource final : public SelectSource {
 public:
  ChannelSource(std::shared_ptr<Channel<T>> keep, Channel<T>* ch, std::optional<T>* dest)
      : keep_(std::move(keep)), ch_(ch), dest_(dest) {}
  Poll TryRecv() override { return ch_->tryRecv(dest_); }
  bool Enqueue(Waiter* w, int index) override { return ch_->enqueue(w, index, dest_); }
  void Dequeue(Waiter* w) override { ch_->dequeue(w); }

 private:
  std::shared_ptr<Channel<T>> keep_;
  Channel<T>* ch_;
  std::optional<T>* dest_;
};

}  // namespace detail

template <class T>
ReceiveResult<T> Channel<T>::recv(std::optional<Duration> timeout, const Context* ctx) {
  ReceiveResult<T> r;
  detail::ChannelSource<T> src(nullptr, this, &r.value);
  detail::SelectSource* p = &src;
  SelectResult s = detail::SelectImpl(std::span(&p, 1), timeout, ctx);
  r.status = s.status;
  if (r.status != RecvStatus::kValue) r.value.reset();
  return r;
}

// One receive case of Select; out (may be null) gets the value received.
class SelectCase {
 public:
  explicit SelectCase(std::shared_ptr<detail::SelectSource> s) : src_(std::move(s)) {}
  detail::SelectSource* source() const { return src_.get(); }

 private:
  std::shared_ptr<detail::SelectSource> src_;
};

template <class T>
SelectCase RecvCase(const std::shared_ptr<Channel<T>>& ch, std::optional<T>* out = nullptr) {
  return SelectCase(std::make_shared<detail::ChannelSource<T>>(ch, ch.get(), out));
}

// Waits until one case can receive, then receives on that one only. Among
// cases ready at once one is picked at random. A zero timeout polls (Go's
// default case); no timeout waits for good.
SelectResult Select(std::initializer_list<SelectCase> cases,
                    std::optional<Duration> timeout = std::nullopt);
// The same, also ending with kCanceled when ctx is done.
SelectResult Select(const Context& ctx, std::initializer_list<SelectCase> cases,
                    std::optional<Duration> timeout = std::nullopt);

}  // namespace halyard::util
