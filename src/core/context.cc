/*
 * Implements cancellation and deadlines as a tree of shared states. A derived context holds its
 * parent and registers a callback that passes cancellation down, never up. Deadlines are fixed at
 * creation and compared with the clock, so their expiry does not trip the stop token.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>

namespace wm {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's stop source alive
  // Declared last, so it is destroyed first and unregisters while the parent is still held.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

namespace {

template <class F>
class CallbackImpl : public Context::Callback {
 public:
  CallbackImpl(std::stop_token t, F f) : cb_(std::move(t), std::move(f)) {}

 private:
  std::stop_callback<F> cb_;
};

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point t) const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  // A child can only shorten the deadline: asking for 10 s under a parent with 5 s left gives 5 s.
  c->deadline = s_->deadline ? std::min(*s_->deadline, t) : t;
  // The callback captures the stop source, not the State that owns the callback, which would form
  // an ownership cycle. If the parent is already cancelled, it runs during construction and the
  // child starts cancelled.
  std::stop_source child = c->source;
  c->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::function<void()>([child]() mutable { child.request_stop(); }));
  return Context(std::move(c));
}

Context Context::WithCancel() const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  c->deadline = s_->deadline;
  std::stop_source child = c->source;
  c->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::function<void()>([child]() mutable { child.request_stop(); }));
  return Context(std::move(c));
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Done() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  if (s_->source.stop_requested()) return Error("context canceled", Errc::kCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline)
    return Error("context deadline exceeded", Errc::kDeadlineExceeded);
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::stop_token Context::token() const { return s_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool capped = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    capped = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto tok = token();
  // The predicate is always false, so spurious wakeups are ignored and only a stop request or the
  // time ends the wait.
  cv.wait_until(lock, tok, until, [] { return false; });
  // A sleep cut short by the deadline also returns false.
  return !tok.stop_requested() && !capped;
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto tok = token();
  if (s_->deadline) {
    cv.wait_until(lock, tok, *s_->deadline, [] { return false; });
  } else {
    cv.wait(lock, tok, [] { return false; });
  }
}

std::unique_ptr<Context::Callback> Context::OnCancel(std::function<void()> fn) const {
  // On an already cancelled context fn runs at once, on the calling thread.
  return std::make_unique<CallbackImpl<std::function<void()>>>(token(), std::move(fn));
}

}  // namespace wm
