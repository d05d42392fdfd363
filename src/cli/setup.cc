/*
 * Installs agent command templates and a status line entry below a user's home. ResolveTarget
 * picks the home and says whether owners must be fixed; Setup and SetupStatusLine open that home
 * once and reach the rest through descriptors from OpenDirs, on which ReadAt and WriteAt work.
 * Once the writes have succeeded, OwnAgentDir hands the agent directory to the user. RunSetup
 * takes the agent from the command word and chooses between the two installers.
 */
#include "cli/setup.h"
#include "core/i18n.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "cli/command.h"
#include "cli/commands.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/random.h"
#include "protect/safeio.h"

namespace wm::setup {
namespace {

// tmpl is the key looked up with Template(); dir is also the tree that OwnAgentDir hands over
// after the writes.
struct AgentSetup {
  std::string_view id, tmpl, dir, dest, short_dest;  // dest and short_dest relative to dir
};

// Each tmpl must be a name that Template() knows, because Setup dereferences the lookup directly.
constexpr std::array<AgentSetup, 4> kAgents = {{
    {"claude", "templates/claude/commands/wyvernmoat.md", ".claude", "commands/wyvernmoat.md",
     "commands/wm.md"},
    {"codex", "templates/codex/prompts/wyvernmoat.md", ".codex", "prompts/wyvernmoat.md", "prompts/wm.md"},
    {"gemini", "templates/gemini/commands/wyvernmoat.toml", ".gemini", "commands/wyvernmoat.toml",
     "commands/wm.toml"},
    {"cursor", "templates/cursor/commands/wyvernmoat.md", ".cursor", "commands/wyvernmoat.md",
     "commands/wm.md"},
}};

// Ownership goes no deeper than this below the agent directory.
constexpr int kMaxOwnDepth = 32;

// The joined path serves messages only; files are opened relative to a directory descriptor, not
// through this string.
std::string Shown(const TargetUser& u, std::string_view rel) { return fs::Join(u.home, rel); }

Error Refused(const TargetUser& u, std::string_view rel, int err) {
  // Opening a link with both O_NOFOLLOW and O_DIRECTORY can give ENOTDIR instead of ELOOP, so the
  // two share one message.
  if (err == ELOOP || err == ENOTDIR)
    return Error(fmt::format("{}: symbolic link or not a directory — refused", Shown(u, rel)));
  // Other errors keep their errno, which is how SetupStatusLine can tell a missing directory from
  // a refused one.
  return Error::FromErrno("open", Shown(u, rel), err);
}

// The home itself may be a link, since O_NOFOLLOW is not set here; the strict walk begins with the
// first element below it.
Result<Fd> OpenHome(const TargetUser& u) {
  Fd fd(::open(u.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open", u.home, errno));
  return fd;
}

// Opens the directory rel below the home one element at a time, never following a link; missing
// elements are made (0755) when create is set, and given to the user when owners are fixed.
Result<Fd> OpenDirs(int home, const TargetUser& u, std::string_view rel, bool create) {
  // The walk starts on a duplicate, so the caller's home descriptor stays open for further walks.
  Fd cur(::fcntl(home, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Fail(Error::FromErrno("dup", u.home, errno));
  std::string walked;
  size_t start = 0;
  // With rel ".claude/commands" the first pass finds the slash at 7, takes ".claude" and sets
  // start to 8; the second finds none, takes "commands" up to 16 and sets start to 17, which ends
  // the loop.
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string elem(rel.substr(start, slash - start));
    start = slash + 1;
    walked = walked.empty() ? elem : walked + "/" + elem;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(cur.get(), elem.c_str(), flags));
    // EEXIST is no failure, since another process may have made the directory in between. The
    // second openat uses the same flags and so decides whether the entry is a real directory.
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), elem.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(Error::FromErrno("mkdir", Shown(u, walked), errno));
      next.reset(::openat(cur.get(), elem.c_str(), flags));
      // mkdirat's mode is cut by the umask, so the mode is set again on the open descriptor.
      if (next) {
        (void)::fchmod(next.get(), 0755);
        if (u.fix_owner) (void)::fchown(next.get(), u.uid, u.gid);
      }
    }
    if (!next) return Fail(Refused(u, walked, errno));
    cur = std::move(next);
  }
  return cur;
}

// The content of name in dir (a regular file, no link), or nullopt when it does not exist.
Result<std::optional<std::string>> ReadAt(int dir, const std::string& name, const std::string& shown) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG check
  // below then refuses it.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Fail(Error(shown + ": symbolic link — refused"));
    return Fail(Error::FromErrno("open", shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(shown + ": not a regular file — refused"));
  auto data = fs::ReadToEnd(fd.get(), shown, static_cast<size_t>(st.st_size), safeio::kMaxFileSize);
  if (!data) return Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

// Puts content at name in dir: written to a new file beside it and renamed over it, so no existing
// file (or what a hard link there shares) is ever written into. A file that already holds the
// content is left alone. A new file gets mode 0644, a replaced one keeps its mode.
Status WriteAt(int dir, const std::string& name, std::string_view content, const TargetUser& u,
               const std::string& shown) {
  mode_t mode = 0644;
  struct stat st {};
  // The entry itself is examined, not what it points to. Without AT_SYMLINK_NOFOLLOW a link would
  // pass as its target and the rename would replace it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(Error(shown + ": symbolic link — refused"));
    if (!S_ISREG(st.st_mode)) return Fail(Error(shown + ": not a regular file — refused"));
    auto old = ReadAt(dir, name, shown);
    if (!old) return Fail(old.error());
    if (*old && **old == content) return Ok();
    // Only the permission bits carry over; setuid, setgid and sticky bits are dropped.
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno("stat", shown, errno));
  }
  // The temporary file lies in the same directory because a rename cannot cross file systems.
  // O_EXCL makes a name collision fail instead of reusing what is there.
  const std::string tmp = "." + name + ".wm-" + RandomHex(6) + ".tmp";
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::FromErrno("create", shown, errno));
  // Takes a finished Error, so errno has been read before unlinkat can change it.
  auto fail = [&](Error e) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // A write may take fewer bytes than asked, so off moves by what was written. Empty content skips
  // the loop and gives an empty file.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::FromErrno("write", shown, errno));
    off += static_cast<size_t>(n);
  }
  // Mode and owner are set before the rename, so the final name does not show a file still at its
  // temporary mode 0600.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno("chmod", shown, errno));
  if (u.fix_owner) (void)::fchown(fd.get(), u.uid, u.gid);
  // Released first so that the descriptor is not closed twice. close can report a delayed write
  // error, and at this point the old file is still in place.
  if (::close(fd.release()) != 0) return fail(Error::FromErrno("close", shown, errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    return fail(Error::FromErrno("rename", shown, errno));
  return Ok();
}

// AT_EMPTY_PATH applies the change to the descriptor itself. This also works for the O_PATH
// descriptors OwnTree passes in, which fchown rejects.
void Own(int fd, const struct stat& st, const TargetUser& u) {
  if (st.st_uid != u.uid || st.st_gid != u.gid) (void)::fchownat(fd, "", u.uid, u.gid, AT_EMPTY_PATH);
}

// Hands the open directory dir and everything below it to the user. Entries are pinned by a
// descriptor that never follows a link before their owner changes; a file with more than one name
// is left alone, since its other name may lie anywhere (a hard link to a file of root's).
void OwnTree(int dir, const struct stat& dir_st, const TargetUser& u, int depth) {
  Own(dir, dir_st, u);
  // A directory at depth 33 still gets its owner from the line above, but its entries are not
  // visited.
  if (depth > kMaxOwnDepth) return;
  // The stream gets a descriptor of its own, because closedir closes it while dir is still needed
  // for the openat calls below.
  Fd list_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = list_fd ? ::fdopendir(list_fd.get()) : nullptr;
  if (!d) return;
  list_fd.release();
  // Names are collected and the stream closed before descending, so the recursion does not keep a
  // directory stream open at each level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    // O_PATH does not open the entry for reading, so a FIFO or device has no effect here. For a
    // link it pins the link itself, whose own owner is then changed.
    Fd p(::openat(dir, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!p || ::fstat(p.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // An O_PATH descriptor cannot be listed, so the directory is opened again by name. Equal
      // device and inode numbers show that the name still leads to the pinned entry.
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat sst {};
      if (!sub || ::fstat(sub.get(), &sst) != 0 || sst.st_dev != st.st_dev || sst.st_ino != st.st_ino)
        continue;
      OwnTree(sub.get(), sst, u, depth + 1);
    } else if (st.st_nlink <= 1) {
      Own(p.get(), st, u);
    }
  }
}

// Best effort: a directory that cannot be opened is passed over without an error, since the files
// are already written.
void OwnAgentDir(int home, const TargetUser& u, std::string_view dir) {
  if (!u.fix_owner) return;
  auto fd = OpenDirs(home, u, dir, false);
  struct stat st {};
  if (fd && ::fstat(fd->get(), &st) == 0) OwnTree(fd->get(), st, u, 0);
}

}  // namespace

Result<TargetUser> ResolveTarget() {
  const std::string sudo_user = env::Getenv("SUDO_USER");
  if (sudo_user.empty()) {
    TargetUser u{env::Getenv("HOME"), ::getuid(), ::getgid(), false};
    if (u.home.empty()) return Fail(Tr("HOME is not set"), Errc::kInvalid);
    return u;
  }
  struct passwd pw {};
  struct passwd* res = nullptr;
  // Holds the strings pw points to, so pw_dir must be copied into TargetUser before this buffer
  // goes away.
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(sudo_user.c_str(), &pw, buf.data(), buf.size(), &res);
  // getpwnam_r returns the error number instead of setting errno; an unknown user is a zero return
  // with res left null.
  if (rc != 0) return Fail(Error::FromErrno("user lookup " + sudo_user, rc));
  if (!res) return Fail(Error(fmt::format("user: unknown user {}", sudo_user)));
  return TargetUser{pw.pw_dir, pw.pw_uid, pw.pw_gid, true};
}

Status Setup(std::string_view agent_id, const TargetUser& user) {
  auto agent = std::find_if(kAgents.begin(), kAgents.end(), [&](const auto& a) { return a.id == agent_id; });
  if (agent == kAgents.end()) return Fail(Error(fmt::format("unbekannter Agent: {}", agent_id)));
  const std::string_view body = *Template(agent->tmpl);
  auto home = OpenHome(user);
  if (!home) return Fail(home.error());
  // Both names get the same body. For "claude" the first rel is ".claude/commands/wyvernmoat.md".
  // A failure on the second name leaves the first one installed.
  for (std::string_view dest : {agent->dest, agent->short_dest}) {
    const std::string rel = fs::Join(agent->dir, dest);
    auto dir = OpenDirs(home->get(), user, fs::Dir(rel), true);
    if (!dir) return Fail(dir.error());
    if (auto s = WriteAt(dir->get(), fs::Base(rel), body, user, Shown(user, rel)); !s) return s;
  }
  OwnAgentDir(home->get(), user, agent->dir);
  return Ok();
}

Result<std::optional<std::string>> MergeStatusLine(std::string_view settings, const std::string& executable) {
  Json obj = Json::object();
  // Blank text counts as an empty object, so a missing or empty settings file can be filled.
  if (settings.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto j = ParseJSON(settings);
    if (!j) return Fail(Error::Wrap("settings.json", j.error()));
    if (!j->is_object()) return Fail(Error(Tr("settings.json: not a JSON object")));
    obj = std::move(*j);
  }
  // Presence alone decides, whatever the value, so a user's own entry is not overwritten.
  if (obj.contains("statusLine")) return std::optional<std::string>();
  const std::string exe = executable.empty() ? "wyvernmoat" : executable;
  obj["statusLine"] = Json{{"command", exe + " stats --statusline"}, {"type", "command"}};
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& k : keys) sorted[k] = std::move(obj[k]);
  return std::optional<std::string>(DumpJSON(sorted, 2) + "\n");
}

Result<StatusLineResult> SetupStatusLine(const std::string& executable, const TargetUser& user) {
  auto home = OpenHome(user);
  if (!home) return Fail(home.error());
  // Not created when missing: no .claude directory is reported as kNoClaude, not as an error.
  auto claude = OpenDirs(home->get(), user, ".claude", false);
  if (!claude) {
    if (claude.error().IsNotFound()) return StatusLineResult::kNoClaude;
    return Fail(claude.error());
  }
  const std::string shown = Shown(user, ".claude/settings.json");
  auto old = ReadAt(claude->get(), "settings.json", shown);
  if (!old) return Fail(old.error());
  auto merged = MergeStatusLine(old->value_or(""), executable);
  if (!merged) return Fail(merged.error());
  if (!*merged) return StatusLineResult::kAlreadySet;
  if (auto s = WriteAt(claude->get(), "settings.json", **merged, user, shown); !s) return Fail(s.error());
  OwnAgentDir(home->get(), user, ".claude");
  return StatusLineResult::kWritten;
}

}  // namespace wm::setup

namespace wm::cli {

Status RunSetup(const Invocation& inv) {
  // "setup-claude" gives "claude". A word without '-' is kept whole, since npos + 1 wraps to 0.
  const std::string agent = inv.word.substr(inv.word.find('-') + 1);
  const bool statusline_only =
      std::find(inv.args.begin(), inv.args.end(), "--statusline-only") != inv.args.end();
  if (statusline_only && agent != "claude")
    return Fail(Error("--statusline-only is only supported by setup-claude"));
  auto user = setup::ResolveTarget();
  if (!user) return Fail(user.error());
  if (!statusline_only) return setup::Setup(agent, *user);
  auto r = setup::SetupStatusLine(inv.executable, *user);
  if (!r) return Fail(r.error());
  // An existing status line also counts as success, but without a message.
  if (*r == setup::StatusLineResult::kNoClaude)
    Err("status line skipped: Claude Code (~/.claude) not found — nothing to do\n");
  return Ok();
}

}  // namespace wm::cli
