// Error kinds that carry what the user-facing error and progress pages show:
// a title, a description, an HTTP status, a progress text or a link. They are
// typed details of halyard::Error; find them with errors::As or the Is* checks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/errors.h"

namespace halyard::cerrors {

// An error the error page can explain: the message is its title.
class DescriptiveError : public ErrorDetail {
 public:
  // The HTTP status of the page.
  virtual int Code() const = 0;
  virtual std::string Description() const = 0;
  // The title; the same text as Message().
  std::string Error() const { return Message(); }
};

// A descriptive error whose page offers a link to follow.
class LinkingError : public DescriptiveError {
 public:
  struct LinkTarget {
    std::string path;
    std::string text;
    // Query parameter that carries the page to return to; empty for none.
    std::string returnParam;
    friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
  };
  virtual LinkTarget Link() const = 0;
};

// An error shown as a progress page while the server works on the content.
class ProgressError : public ErrorDetail {
 public:
  virtual std::string Progress() const = 0;
  virtual std::string Title() const = 0;
  std::string Error() const { return Message(); }
};

// The runtime a rebuild or a version change concerns; any other value,
// 0 included, means an unspecified runtime.
enum class RuntimeKind : int { Unspecified = 0, R = 1, Python = 2, Scrivel = 3, TensorFlow = 4 };

class descriptiveError final : public DescriptiveError {
 public:
  descriptiveError(std::string title, std::string description, int code)
      : title_(std::move(title)), description_(std::move(description)), code_(code) {}
  std::string Message() const override { return title_; }
  std::string Description() const override { return description_; }
  int Code() const override { return code_; }

 private:
  std::string title_;
  std::string description_;
  int code_;
};

// Content that failed while starting; the error page appends the configured
// initialization message after it.
class StartupError final : public ErrorDetail {
 public:
  explicit StartupError(std::string err) : err_(std::move(err)) {}
  std::string Message() const override { return err_; }

 private:
  std::string err_;
};

// Content must run as the viewer's own account and the viewer's password is
// no longer available: the page sends the viewer to log in again.
class LoginAgainError final : public LinkingError {
 public:
  explicit LoginAgainError(std::shared_ptr<const DescriptiveError> inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_->Message(); }
  std::string Description() const override { return inner_->Description(); }
  int Code() const override { return inner_->Code(); }
  LinkTarget Link() const override;

 private:
  std::shared_ptr<const DescriptiveError> inner_;
};

class rebuildError final : public ProgressError {
 public:
  explicit rebuildError(RuntimeKind kind) : kind_(kind) {}
  std::string Message() const override;
  std::string Progress() const override;
  std::string Title() const override;
  RuntimeKind Kind() const { return kind_; }

 private:
  RuntimeKind kind_;
};

class inconsistentVersionError final : public DescriptiveError {
 public:
  explicit inconsistentVersionError(RuntimeKind kind) : kind_(kind) {}
  std::string Message() const override;
  std::string Description() const override;
  int Code() const override { return 503; }
  RuntimeKind Kind() const { return kind_; }

 private:
  RuntimeKind kind_;
};

Error NewDescriptiveError(int code, std::string title, std::string description);
Error NewStartupError(std::string err);
// 403 "Please Log In Again", linking to the login page.
Error NewLoginAgainError();
// A rebuild of an unspecified runtime.
Error NewRebuildError();
Error NewRebuildError(RuntimeKind kind);
// A 503 for an installation that reported an unexpected version.
Error NewInconsistentVersionError(RuntimeKind kind);

// The error a content or render process means by its exit status: 13 an R
// rebuild, 14 an R version change, 15 a Python rebuild, 16 a Python version
// change; nothing for any other status.
std::optional<Error> FromExitStatus(int status);

// Whether err itself (not a wrapped cause) is a rebuild error.
bool IsRebuildError(const Error& err);
// Whether err itself offers the progress-page operations.
bool IsProgressError(const Error& err);
// Whether err itself offers the descriptive operations.
bool IsDescriptiveError(const Error& err);

}  // namespace halyard::cerrors
