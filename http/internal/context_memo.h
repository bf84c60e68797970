// A thread's last answer for one I/O context: the look-ups it saves take
// the context's registry lock. Kept while no service of the kind that
// answers has ended since (gone counts those ends), so a context made later
// at the same address never gets another context's answer.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <cstdint>

namespace halyard::http::internal {

template <class T>
class ContextMemo {
 public:
  // The kept answer for ctx, in out; false when there is none.
  bool Find(const boost::asio::execution_context& ctx, uint64_t gone, T*& out) const {
    if (ctx_ != &ctx || gone_ != gone) return false;
    out = value_;
    return true;
  }
  void Keep(const boost::asio::execution_context& ctx, uint64_t gone, T* value) {
    ctx_ = &ctx;
    gone_ = gone;
    value_ = value;
  }

 private:
  const boost::asio::execution_context* ctx_ = nullptr;
  uint64_t gone_ = 0;
  T* value_ = nullptr;
};

}  // namespace halyard::http::internal
