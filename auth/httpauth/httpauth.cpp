#include "auth/httpauth/httpauth.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "api/api_error.h"
#include "auth/login/login.h"
#include "util/blocking.h"
#include "util/client_address.h"
#include "util/fmt.h"

namespace halyard::auth::httpauth {

bool NeedsBody(const http::Request& r) {
  return r.Method == "POST" && login::IsLoginPath(r.URL.Path);
}

namespace {

constexpr size_t kBodyLimit = 1 << 20;

// Fills out, a fresh view, with all but the header and the target, which
// the callers copy or lend. Filled in place: every authentication filter
// builds one per request, and moving a view costs as much as filling it.
Status fillView(const http::Request& r, bool readBody, size_t limit, authcontext::Request& out) {
  out.Method = r.Method;
  out.Host = r.Host;
  out.TLS = r.TLS;
  out.RemoteAddr = r.RemoteAddr;
  out.Received = r.Received;
  if (readBody && r.body && r.ContentLength != 0) {
    std::string body;
    char buf[16384];
    for (;;) {
      io::IOResult n = r.Body().Read(std::span<char>(buf, sizeof buf));
      body.append(buf, n.n);
      if (body.size() > limit) return Unexpected(errors::New("request body too large"));
      if (!n) {
        if (errors::Is(*n.err, io::ErrEOF)) break;
        return Unexpected(*n.err);
      }
      if (n.n == 0) break;
    }
    out.Body = std::move(body);
  }
  return Ok();
}

// Lends the request's header and target to the view for one step and
// takes them back: copying them twice per request was a measurable part of
// its cost. Steps read the view only, so both return as they went.
class headerLoan {
 public:
  headerLoan(http::Request& r, authcontext::Request& view) : r_(r), view_(view) {
    view_.Header = std::move(r_.Header);
    view_.Target = std::move(r_.Target);
  }
  ~headerLoan() {
    r_.Header = std::move(view_.Header);
    r_.Target = std::move(view_.Target);
  }
  headerLoan(const headerLoan&) = delete;
  headerLoan& operator=(const headerLoan&) = delete;

 private:
  http::Request& r_;
  authcontext::Request& view_;
};

// The body a requeued step read, for the handler's next run: the
// connection has nothing more to give.
class keptBody final : public io::Reader {
 public:
  explicit keptBody(std::string body) : body_(std::move(body)) {}
  io::IOResult Read(std::span<char> buf) override {
    if (at_ == body_.size()) return {0, io::ErrEOF};
    const size_t n = std::min(buf.size(), body_.size() - at_);
    std::memcpy(buf.data(), body_.data() + at_, n);
    at_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string body_;
  size_t at_ = 0;
};

// A step that would have blocked is no answer: its error goes to the chain,
// which moves the request off the I/O thread.
Status blockedStep(const std::optional<session::FilterOutcome>& o) {
  if (o && o->Err && errors::Is(*o->Err, util::ErrWouldBlock)) return Unexpected(*o->Err);
  return Ok();
}

// When the reply's hold ends on the steady clock; now without one.
std::chrono::steady_clock::time_point holdEnd(const session::FilterOutcome& o) {
  const auto now = std::chrono::steady_clock::now();
  if (!o.HoldUntil) return now;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*o.HoldUntil -
                                                                              std::chrono::system_clock::now());
}

// When the line's next attempt may start after this one's outcome: at once
// after a success; after a failure, a whole hold after its check: the
// reply's hold when that is one still, else one drawn afresh. A check that
// waited its turn counts its reply's hold from its arrival, and the wait may
// have used it up; the line must still cost each guess a hold.
std::chrono::steady_clock::time_point nextInLine(const session::FilterOutcome& o,
                                                 std::chrono::steady_clock::time_point checked) {
  const auto held = holdEnd(o);
  if (!o.Err || held >= checked + session::kFailedAuthHoldMin) return held;
  const auto t = std::chrono::system_clock::now();
  const auto hold = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*session::FailedAuthHold(t, t) - t);
  return std::max(held, checked + hold);
}

// The answer to a password sign-in at an account whose budget of failed
// checks is spent, the same whether the password was right or not: when
// sign-ins with a password are back (in UTC, to the minute after) and the
// ways in meanwhile.
Error pausedSignIns(std::chrono::system_clock::time_point until) {
  const auto minute = std::chrono::ceil<std::chrono::minutes>(until);
  const std::time_t t = std::chrono::system_clock::to_time_t(minute);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return api::NewApiUserErrorWithCustomMessage(
      30, Sprintf("Sign-ins with a password are paused for this account until %02d:%02d UTC after too many failed "
                  "attempts. Sign in from a device you have signed in from before, or ask your administrator for "
                  "help.",
                  utc.tm_hour, utc.tm_min));
}

// Runs step, which checks account's password when there is one, as a turn
// in the line of the client's address at the account, or of its device
// token for the account; the line's next attempt starts when this one's
// hold ends. None when the exchange was requeued to wait for the turn: then
// nothing is written, and the body already read is put back for the run
// that the turn wakes. A client gone by its turn gets no check at all. An
// attempt the gate refuses is answered after its own hold, with no check:
// its line or the gate full as a failed login, its account's budget spent
// with the pause. A credential that passed
// for the account last time and then fails is forgotten. A sign-in gets a
// device token unless it came with a fresh one that took its own line; a
// Basic one whose client sent no cookies only the first time from its
// address, so that a client keeping none is not sent one with every request.
template <class Step>
std::optional<session::FilterOutcome> inTurn(const LoginGuard& guard, const std::optional<std::string>& account,
                                             http::ResponseWriter& w, http::Request& r,
                                             const authcontext::Request& view, std::string_view credential,
                                             Step step) {
  AccountGate* gate = guard.gate.get();
  if (gate == nullptr || !account) return step();
  // A password is proven off the I/O thread: the turn is taken there.
  if (util::InNonBlockingScope()) {
    session::FilterOutcome blocked;
    blocked.Err = util::ErrWouldBlock;
    return blocked;
  }
  const std::optional<DeviceTokens::Found> device =
      guard.devices ? guard.devices->Find(view.Header, *account) : std::nullopt;
  const AttemptOrigin from{util::ClientAddress(view.RemoteAddr, view.Header),
                           device ? std::string_view(device->id) : std::string_view()};
  auto turn = gate->Enter(*account, credential, w, r, from);
  if (!turn) {
    session::FilterOutcome refused;
    if (const AccountPaused* paused = errors::As<AccountPaused>(turn.error())) {
      refused.Err = pausedSignIns(paused->until);
    } else if (errors::Is(turn.error(), ErrTooManyAttempts) || errors::Is(turn.error(), ErrTooManyAccounts)) {
      refused.Err = api::NewApiUserError(30);
    } else {
      refused.Err = turn.error();
      return refused;
    }
    const auto now = std::chrono::system_clock::now();
    refused.HoldUntil = session::FailedAuthHold(now, now);
    return refused;
  }
  if (!*turn) {
    if (view.Body) r.body = std::make_shared<keptBody>(*view.Body);
    return std::nullopt;
  }
  if (r.Ctx.Done()) {
    session::FilterOutcome gone;
    gone.Written = true;
    return gone;
  }
  const auto checked = std::chrono::steady_clock::now();
  session::FilterOutcome outcome = step();
  if (!credential.empty()) {
    if (outcome.Next && !outcome.Err) {
      if ((*turn)->InLine()) gate->RememberGood(*account, credential);
    } else if (!(*turn)->InLine()) {
      gate->Forget(*account);
    }
  }
  if (outcome.SignedIn && guard.devices && (!device || device->aging || !(*turn)->ByDevice()) &&
      (credential.empty() || view.Header.Has("Cookie") || gate->FirstTokenFor(*account, credential, from.address))) {
    auto cookie = guard.devices->Issue(*account);
    if (cookie && !cookie->empty()) outcome.Headers.Add("Set-Cookie", std::move(*cookie));
  }
  (*turn)->End(nextInLine(outcome, checked), outcome.Err && !outcome.SignedIn);
  return outcome;
}

}  // namespace

Result<authcontext::Request> FromHTTP(const http::Request& r, bool readBody, size_t limit) {
  authcontext::Request out;
  HY_TRY(fillView(r, readBody, limit, out));
  out.Target = r.Target;
  out.Header = r.Header;
  return out;
}

bool Apply(const session::FilterOutcome& o, const http::Request& r, http::ResponseWriter& w) {
  if (o.HoldUntil) w.HoldUntil(holdEnd(o));
  for (const auto& [name, values] : o.Headers) {
    for (const std::string& v : values) w.Header().Add(name, v);
  }
  if (o.Next) return true;
  if (o.Written) return false;
  if (o.Err) {
    api::ErrorReply reply = api::PrepareErrorReply(r.Ctx, r.Method, r.URL.Path, *o.Err);
    if (!reply.contentType.empty()) w.Header().SetCopy("Content-Type", reply.contentType);
    w.WriteHeader(reply.status);
    (void)w.Write(reply.Body());
    return false;
  }
  w.WriteHeader(o.Status == 0 ? 200 : o.Status);
  if (!o.Body.empty()) (void)w.Write(o.Body);
  return false;
}

services::Filter NewAuthHeaderFilter(std::shared_ptr<session::HeaderFilter> filter, LoginGuard guard) {
  return [filter = std::move(filter), guard = std::move(guard)](http::ResponseWriter& w, http::Request& r,
                                                                services::RequestEnv& env,
                                                                services::FilterTarget next) -> Status {
    authcontext::Request view;
    HY_TRY(fillView(r, false, 0, view));
    std::optional<session::FilterOutcome> outcome = [&] {
      headerLoan loan(r, view);
      auto account = guard.gate ? filter->PasswordAccount(view, env) : std::nullopt;
      const std::string credential = account ? view.Header.Get("Authorization") : std::string();
      return inTurn(guard, account, w, r, view, credential, [&] { return filter->Run(view, env); });
    }();
    HY_TRY(blockedStep(outcome));
    if (!outcome || !Apply(*outcome, r, w)) return Ok();
    return next(w, r, env);
  };
}

services::Filter NewAuthCookieFilter(std::shared_ptr<session::CookieFilter> filter, LoginGuard guard) {
  return [filter = std::move(filter), guard = std::move(guard)](http::ResponseWriter& w, http::Request& r,
                                                                services::RequestEnv& env,
                                                                services::FilterTarget next) -> Status {
    authcontext::Request view;
    HY_TRY(fillView(r, NeedsBody(r), kBodyLimit, view));
    project::ResponseWriter& pw = w;
    std::optional<session::FilterOutcome> outcome = [&] {
      headerLoan loan(r, view);
      auto account = guard.gate ? filter->PasswordAccount(view) : std::nullopt;
      return inTurn(guard, account, w, r, view, {}, [&] { return filter->Run(pw, view, env); });
    }();
    HY_TRY(blockedStep(outcome));
    if (!outcome || !Apply(*outcome, r, w)) return Ok();
    return next(w, r, env);
  };
}

bool CookieFilterApplies(const http::Request& r, const services::RequestEnv&) {
  // The whole target: the filter tests the path of the one it sees.
  return r.Header.Has("Cookie") || login::MayBeReservedPath(r.Target);
}

services::Filter NewUserActivityFilter(std::shared_ptr<util::ActivityTracker> tracker) {
  return [tracker = std::move(tracker)](http::ResponseWriter& w, http::Request& r, services::RequestEnv& env,
                                        services::FilterTarget next) -> Status {
    // An anonymous request has no activity to mark.
    if (HasActivity(r, env)) HY_TRY(tracker->Track(env.AuthenticatedUserId()));
    return next(w, r, env);
  };
}

}  // namespace halyard::auth::httpauth
