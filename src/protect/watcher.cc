/*
 * Queues changed paths between a sender and a receiver and builds the watcher objects. Send and
 * Close change the state under the mutex, then call Refresh and Notify; TryRecv and Recv both take
 * items out through TakeLocked. order_ and queued_ must change together, or a path would be lost
 * or doubled.
 */
#include "protect/watcher.h"

namespace wm::watcher {

bool PendingPaths::Send(const Context&, ChangeEvent ev) {
  MutexLock l(mu_);
  if (closed_) return false;
  if (ev.Lost) {
    lost_ = true;
  } else if (!queued_.contains(ev.Path)) {
    if (queued_.size() >= max_) {
      lost_ = true;
    } else {
      queued_.insert(ev.Path);
      order_.push_back(std::move(ev.Path));
    }
  }
  Refresh();
  Notify();
  return true;
}

void PendingPaths::MarkLost() { (void)Send(Context::Background(), ChangeEvent{.Lost = true}); }

// Must follow each change of lost_, order_ or closed_ under the lock; a stale true would make
// TryRecv overlook a waiting item.
void PendingPaths::Refresh() { idle_.store(!lost_ && order_.empty() && !closed_, std::memory_order_release); }

void PendingPaths::Notify() {
  cv_.notify_all();
  for (auto* w : waiters_) w->Bump();
}

std::optional<ChangeEvent> PendingPaths::TakeLocked() {
  if (lost_) {
    lost_ = false;
    Refresh();
    return ChangeEvent{.Lost = true};
  }
  if (order_.empty()) return std::nullopt;
  ChangeEvent ev{std::move(order_.front())};
  order_.pop_front();
  // Forgotten as soon as it is handed over, so a change made while the path is being handled
  // queues it again.
  queued_.erase(ev.Path);
  Refresh();
  return ev;
}

std::optional<ChangeEvent> PendingPaths::TryRecv() {
  // Asked between every two files of a sweep pass, when almost always nothing waits.
  if (idle_.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock l(mu_);
  return TakeLocked();
}

std::optional<ChangeEvent> PendingPaths::Recv(const Context& ctx) {
  UniqueLock l(mu_);
  auto ready = [&]() WM_REQUIRES(mu_) { return lost_ || !order_.empty() || closed_; };
  auto tok = ctx.token();
  if (auto d = ctx.deadline()) {
    cv_.wait_until(l, tok, *d, ready);
  } else {
    cv_.wait(l, tok, ready);
  }
  // Even when ctx ended the wait, an item that is already there is still returned.
  return TakeLocked();
}

void PendingPaths::Close() {
  MutexLock l(mu_);
  closed_ = true;
  Refresh();
  Notify();
}

bool PendingPaths::Closed() {
  if (idle_.load(std::memory_order_acquire)) return false;
  MutexLock l(mu_);
  // Items sent before Close must be received first, so closed_ alone is not enough.
  return closed_ && !lost_ && order_.empty();
}

size_t PendingPaths::Size() {
  MutexLock l(mu_);
  return order_.size() + (lost_ ? 1 : 0);
}

void PendingPaths::AddWaiter(chan_detail::Waiter* w) {
  MutexLock l(mu_);
  waiters_.push_back(w);
}

void PendingPaths::RemoveWaiter(chan_detail::Waiter* w) {
  MutexLock l(mu_);
  std::erase(waiters_, w);
}

std::unique_ptr<FSNotify> New() { return std::make_unique<FSNotify>(); }

std::unique_ptr<FSNotify> NewWithDebounce(std::chrono::nanoseconds debounce) {
  return std::make_unique<FSNotify>(debounce);
}

}  // namespace wm::watcher
