#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"

namespace wm {

namespace chan_detail {
// A receiver blocked on several channels at once; each channel bumps it on send and close.
struct Waiter {
  Mutex mu;
  std::condition_variable_any cv;
  uint64_t seq WM_GUARDED_BY(mu) = 0;
  void Bump() {
    MutexLock l(mu);
    ++seq;
    cv.notify_all();
  }
};
}  // namespace chan_detail

// A closeable queue. Capacity 0 is a rendezvous: Send returns only once a receiver took the item.
// Lock order: a channel's mu_ before a Waiter's mu.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the context ended or the channel is closed; the item is then not delivered.
  bool Send(const Context& ctx, T item) {
    UniqueLock l(mu_);
    if (cap_ > 0) {
      bool ok = WaitUntil(ctx, l, [&]() WM_REQUIRES(mu_) { return closed_ || items_.size() < cap_; });
      if (!ok || closed_) return false;
      items_.emplace_back(next_id_++, std::move(item));
      Notify();
      return true;
    }
    if (closed_) return false;
    const uint64_t id = next_id_++;
    items_.emplace_back(id, std::move(item));
    Notify();
    // Ids rise along the queue and only their sender withdraws an item, so ours is taken once
    // the queue is empty or starts past it.
    auto taken = [&]() WM_REQUIRES(mu_) { return items_.empty() || items_.front().first > id; };
    WaitUntil(ctx, l, [&]() WM_REQUIRES(mu_) { return taken() || closed_; });
    if (taken()) return true;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == id) {
        items_.erase(it);
        break;
      }
    }
    cv_.notify_all();
    return false;
  }

  // Non-blocking send into free buffer space; a rendezvous channel never accepts it.
  bool TrySend(T item) {
    MutexLock l(mu_);
    if (closed_ || cap_ == 0 || items_.size() >= cap_) return false;
    items_.emplace_back(next_id_++, std::move(item));
    Notify();
    return true;
  }

  // nullopt when the context ended, or the channel is closed and drained.
  std::optional<T> Recv(const Context& ctx) {
    UniqueLock l(mu_);
    WaitUntil(ctx, l, [&]() WM_REQUIRES(mu_) { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  std::optional<T> TryRecv() {
    MutexLock l(mu_);
    return TakeLocked();
  }

  void Close() {
    MutexLock l(mu_);
    closed_ = true;
    Notify();
  }

  bool Closed() {
    MutexLock l(mu_);
    return closed_ && items_.empty();
  }

  size_t Size() {
    MutexLock l(mu_);
    return items_.size();
  }

  // Internal: the multi-channel receive registers here.
  void AddWaiter(chan_detail::Waiter* w) {
    MutexLock l(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(chan_detail::Waiter* w) {
    MutexLock l(mu_);
    std::erase(waiters_, w);
  }

 private:
  template <class Pred>
  bool WaitUntil(const Context& ctx, UniqueLock& l, Pred pred) WM_REQUIRES(mu_) {
    auto tok = ctx.token();
    if (auto d = ctx.deadline()) {
      cv_.wait_until(l, tok, *d, pred);
    } else {
      cv_.wait(l, tok, pred);
    }
    return pred();
  }

  std::optional<T> TakeLocked() WM_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front().second);
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Notify() WM_REQUIRES(mu_) {
    cv_.notify_all();
    for (auto* w : waiters_) w->Bump();
  }

  const size_t cap_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<uint64_t, T>> items_ WM_GUARDED_BY(mu_);
  uint64_t next_id_ WM_GUARDED_BY(mu_) = 1;
  bool closed_ WM_GUARDED_BY(mu_) = false;
  std::vector<chan_detail::Waiter*> waiters_ WM_GUARDED_BY(mu_);
};

// What RecvAny delivered: which channel, and its item (empty when that channel is closed and
// drained).
template <class T>
struct Received {
  size_t index;
  std::optional<T> item;
};

namespace chan_detail {
// Tests ready() after every bump of w until it holds (true) or ctx ends (false). The channels that
// ready() looks at must have w registered.
template <class F>
bool WaitReady(const Context& ctx, Waiter& w, F ready) {
  auto tok = ctx.token();
  while (!ctx.Done()) {
    uint64_t seen;
    {
      MutexLock l(w.mu);
      seen = w.seq;
    }
    if (ready()) return true;
    UniqueLock l(w.mu);
    auto pred = [&]() WM_REQUIRES(w.mu) { return w.seq != seen; };
    if (auto d = ctx.deadline()) {
      w.cv.wait_until(l, tok, *d, pred);
    } else {
      w.cv.wait(l, tok, pred);
    }
  }
  return false;
}
}  // namespace chan_detail

// Waits on several channels at once and takes the first item that arrives. nullopt when the
// context ended. Channels are polled in order, so an earlier channel wins a tie.
template <class T>
std::optional<Received<T>> RecvAny(const Context& ctx, std::initializer_list<Chan<T>*> chans) {
  chan_detail::Waiter w;
  for (auto* c : chans) c->AddWaiter(&w);
  std::optional<Received<T>> out;
  chan_detail::WaitReady(ctx, w, [&] {
    size_t i = 0;
    for (auto* c : chans) {
      if (auto v = c->TryRecv()) {
        out = Received<T>{i, std::move(v)};
        return true;
      }
      if (c->Closed()) {
        out = Received<T>{i, std::nullopt};
        return true;
      }
      ++i;
    }
    return false;
  });
  for (auto* c : chans) c->RemoveWaiter(&w);
  return out;
}

// Waits until one of the channels, which may carry different types, has an item or is closed:
// true then, false when the context ended first. Takes nothing.
template <class... C>
bool WaitAny(const Context& ctx, C&... chans) {
  chan_detail::Waiter w;
  (chans.AddWaiter(&w), ...);
  bool ok = chan_detail::WaitReady(ctx, w, [&] { return ((chans.Size() > 0 || chans.Closed()) || ...); });
  (chans.RemoveWaiter(&w), ...);
  return ok;
}

}  // namespace wm
