// The one error type of the system, with sentinel identities and wrapped
// causes. Failures are values: every fallible operation returns Result<T> or
// Status. Wrap with context through Errorf (util/fmt.h) and "%w".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyard {

// Extra typed information an error may carry, found again with errors::As.
// Derive from it for typed errors (Go's custom error types).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The error's text.
  virtual std::string Message() const = 0;
};

// An error value: a message, up to two wrapped causes and an optional typed
// detail. Copies share one identity: a sentinel is an Error defined once and
// compared through errors::Is.
class Error {
 public:
  // An "empty" error with the message "<nil>"; prefer errors::New.
  Error();
  explicit Error(std::string message);
  Error(std::string message, std::vector<Error> causes);
  Error(std::shared_ptr<const ErrorDetail> detail, std::vector<Error> causes = {});

  // The full text, causes included as the wrapping format placed them.
  const std::string& Message() const;
  // Directly wrapped causes (none, one, or two for "%w: %w").
  const std::vector<Error>& Causes() const;
  // The typed detail of this error itself, or nullptr.
  const ErrorDetail* Detail() const;

  // Identity comparison: true when both are copies of one error.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  struct Rep;  // opaque

 private:
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
using Unexpected = std::unexpected<Error>;

// A successful Status.
inline Status Ok() { return {}; }

namespace errors {

// A new error with its own identity; use for sentinels and plain failures.
Error New(std::string message);

// An error with the given message that wraps cause (found by Is and As).
Error Wrap(std::string message, Error cause);

// Whether err or any error in its cause chain is target (by identity).
bool Is(const Error& err, const Error& target);

// The first typed detail of type T in err's cause chain (depth first), or
// nullptr.
template <class T>
const T* As(const Error& err);

// An error carrying the typed detail T built from args.
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <class T>
const T* As(const Error& err) {
  if (auto* d = dynamic_cast<const T*>(err.Detail())) {
    return d;
  }
  for (const Error& c : err.Causes()) {
    if (const T* d = As<T>(c)) {
      return d;
    }
  }
  return nullptr;
}

}  // namespace errors
}  // namespace halyard

// HY_TRY(expr): evaluates a Status or Result expression and returns its error
// from the enclosing function when it failed. Expands to several statements.
#define HY_CONCAT_INNER(a, b) a##b
#define HY_CONCAT(a, b) HY_CONCAT_INNER(a, b)
#define HY_TRY(expr)                                                   \
  do {                                                                 \
    auto&& hy_try_result_ = (expr);                                    \
    if (!hy_try_result_) {                                             \
      return ::halyard::Unexpected(std::move(hy_try_result_).error()); \
    }                                                                  \
  } while (false)

// HY_TRY_ASSIGN(decl, expr): evaluates a Result; on failure returns its
// error, otherwise moves the value into decl (e.g. `auto x`). Expands to
// several statements, so it cannot be the body of an unbraced if.
#define HY_TRY_ASSIGN(decl, expr) HY_TRY_ASSIGN_IMPL(HY_CONCAT(hy_try_r_, __LINE__), decl, expr)
#define HY_TRY_ASSIGN_IMPL(tmp, decl, expr)                \
  auto tmp = (expr);                                       \
  if (!tmp) {                                              \
    return ::halyard::Unexpected(std::move(tmp).error()); \
  }                                                        \
  decl = std::move(*tmp)

// Coroutine forms: the same with co_return.
#define HY_CO_TRY(expr)                                                   \
  do {                                                                    \
    auto&& hy_try_result_ = (expr);                                       \
    if (!hy_try_result_) {                                                \
      co_return ::halyard::Unexpected(std::move(hy_try_result_).error()); \
    }                                                                     \
  } while (false)
#define HY_CO_TRY_ASSIGN(decl, expr) HY_CO_TRY_ASSIGN_IMPL(HY_CONCAT(hy_try_r_, __LINE__), decl, expr)
#define HY_CO_TRY_ASSIGN_IMPL(tmp, decl, expr)                \
  auto tmp = (expr);                                          \
  if (!tmp) {                                                 \
    co_return ::halyard::Unexpected(std::move(tmp).error()); \
  }                                                           \
  decl = std::move(*tmp)
