/*
 * Turns SIGINT and SIGTERM into the cancellation of a context. The constructor blocks both signals
 * and starts a thread that polls a signalfd and an eventfd; the destructor wakes it through the
 * eventfd and restores the old mask. Create it before other threads, which inherit the blocked
 * mask.
 */
#include "cli/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace wm::cli {

struct SignalBinding::Impl {
  sigset_t set{};
  sigset_t old{};
  int sfd = -1;
  int efd = -1;
  std::thread th;
};

SignalBinding::SignalBinding(Context ctx) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // Blocked before any thread starts, so every later thread inherits the mask and the signals
  // arrive only through the signalfd.
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->sfd = signalfd(-1, &impl_->set, SFD_CLOEXEC);
  impl_->efd = eventfd(0, EFD_CLOEXEC);
  int sfd = impl_->sfd, efd = impl_->efd;
  impl_->th = std::thread([sfd, efd, ctx] {
    struct pollfd p[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
    while (true) {
      int n = poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so a requested stop wins over a signal pending at the same time.
      if (p[1].revents) return;
      if (p[0].revents) {
        signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) > 0) ctx.Cancel();
      }
    }
  });
}

SignalBinding::~SignalBinding() {
  uint64_t one = 1;
  if (write(impl_->efd, &one, sizeof one) < 0) {
  }
  // The thread must end before its descriptors are closed.
  impl_->th.join();
  close(impl_->sfd);
  close(impl_->efd);
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

}  // namespace wm::cli
