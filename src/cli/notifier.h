#pragma once
// The per-user desktop notifier: tails the daemon's spool and shows each new event with notify-send.

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/lines.h"
#include "telemetry/notify.h"

namespace wm::cli {

// XDG_CACHE_HOME when set and absolute, else ".cache" in HOME; TMPDIR (or "/tmp") when XDG_CACHE_HOME
// is relative or neither is set.
std::string UserCacheDir();

std::string ToastTitle(const notify::Event& e);
std::string ToastBody(const notify::Event& e);
// Runs notify-send with an argument vector (no shell) and waits for it; its failure is ignored.
// Cancelling ctx stops a notify-send that hangs.
void ShowDesktopNotification(const Context& ctx, const notify::Event& e);

struct NotifierLoop {
  std::string spool;  // the daemon's "notify/spool.jsonl"
  // "wyvernmoat/notify.cursor" in the user cache directory: the offset. The spool file it counts in
  // (device and inode) is kept in "notify.cursor.file" beside it, so that a rotated spool is read on
  // where it was left; without it the offset counts in the current spool file.
  std::string cursor;
  std::chrono::milliseconds interval{2000};
  std::function<void(const notify::Event&)> show;

  // Where showing starts: the cursor, or, when there is none yet, the spool's current end, so that
  // events spooled before the very first start are never shown. Creates the cursor's directory.
  fs::LineCursor Start() const;
  // Shows every event spooled after pos, now and then once per interval, until ctx ends, keeping the
  // cursor up to date. Errors are retried at the next tick, never returned.
  void Run(const Context& ctx, fs::LineCursor pos) const;
};

}  // namespace wm::cli
