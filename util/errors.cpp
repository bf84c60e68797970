/*
 * Builds immutable error values whose copies share one record, and searches their causes by
 * identity. Each constructor fills a Rep once and keeps it behind a pointer to const, so two
 * errors built separately never match, even with equal messages.
 */
#include "util/errors.h"

namespace halyard {

struct Error::Rep {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorDetail> detail;
};

namespace {
const std::shared_ptr<const Error::Rep>& nilRep() {
  // The pointer is never deleted, so an Error made while static objects are being destroyed still
  // finds its record.
  static const auto* rep = new std::shared_ptr<const Error::Rep>(
      std::make_shared<const Error::Rep>(Error::Rep{"<nil>", {}, nullptr}));
  return *rep;
}
}  // namespace

Error::Error() : rep_(nilRep()) {}

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}, nullptr})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(causes), nullptr})) {}

Error::Error(std::shared_ptr<const ErrorDetail> detail, std::vector<Error> causes) {
  // The text is taken before detail is moved into the record below.
  std::string message = detail ? detail->Message() : std::string("<nil>");
  rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::move(causes), std::move(detail)});
}

const std::string& Error::Message() const { return rep_->message; }
const std::vector<Error>& Error::Causes() const { return rep_->causes; }
const ErrorDetail* Error::Detail() const { return rep_->detail.get(); }

namespace errors {

Error New(std::string message) { return Error(std::move(message)); }

Error Wrap(std::string message, Error cause) {
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return Error(std::move(message), std::move(causes));
}

// Depth first: err itself, then each cause with its own causes before the next one.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) {
    return true;
  }
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) {
      return true;
    }
  }
  return false;
}

}  // namespace errors
}  // namespace halyard
