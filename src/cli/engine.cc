// engine install / status / remove: the engine and models that root places on a private machine,
// pinned in the configuration directory, and what the daemon makes of them.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "cli/commands.h"
#include "cloud/liveness.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/quote.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "daemon/product.h"
#include "eval/enginepin.h"
#include "eval/localmodel.h"
#include "eval/provision.h"
#include "eval/sandbox.h"
#include "eval/sidecar.h"
#include "protect/diff.h"

namespace wm::cli {
namespace {

using Steady = std::chrono::steady_clock;

// Installed names in the data directory, whatever the source files were called. They are also
// written into the pin, from which Remove builds the paths of the models.
constexpr char kModelFile[] = "model.gguf";
constexpr char kConfigModelFile[] = "config-model.gguf";

// Measured on the steady clock, so setting the system time during an install does not distort it.
std::string Took(Steady::time_point since) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(Steady::now() - since));
}

// There is no KiB step: 1610612736 bytes become "1.5 GiB", while 1047552, just under 1 MiB, stays
// "1047552 bytes".
std::string Size(int64_t bytes) {
  if (bytes >= (int64_t{1} << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1 << 30));
  if (bytes >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
  return fmt::format("{} bytes", bytes);
}

// An empty string means the option was not given; ParseInstall refuses empty values, so the two
// cannot be confused.
struct InstallArgs {
  std::string engine, model, config_model, variant;
};

// Reads the arguments as pairs of option and value, with the option at the even index; a repeated
// option overwrites its earlier value. In "--engine --model m" the engine becomes "--model", and
// "m", now at an option's place, is refused as unexpected.
Result<InstallArgs> ParseInstall(const std::vector<std::string>& args) {
  InstallArgs a;
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string* slot = args[i] == "--engine"         ? &a.engine
                        : args[i] == "--model"        ? &a.model
                        : args[i] == "--config-model" ? &a.config_model
                        : args[i] == "--variant"      ? &a.variant
                                                      : nullptr;
    if (!slot) return Fail(UsageError(Trf("unexpected argument {}", Quote(args[i]))));
    // Checked after the option's name, so an unknown word at the end is reported as unexpected and
    // not as lacking a value.
    if (i + 1 >= args.size() || args[i + 1].empty())
      return Fail(UsageError(Trf("{} needs a value", args[i])));
    *slot = args[i + 1];
  }
  if (a.engine.empty() || a.model.empty()) return Fail(UsageError(Tr("--engine and --model are required")));
  // An empty variant is valid and stands for a general model, so only a given one is looked up.
  if (!a.variant.empty() && !eval::KnownVariant(a.variant)) {
    std::string names;
    for (auto v : eval::Variants()) names += (names.empty() ? "" : ", ") + std::string(v);
    return Fail(UsageError(
        Trf("unknown variant {} (known: {}; leave it out for a general instruction-tuned model)",
            Quote(a.variant), names)));
  }
  return a;
}

// A source file, open, with what was found in it.
struct Source {
  // The descriptor stays open from the checks to the copy. Copy reads through it, so putting
  // another file at path in between does not change which file is installed; path itself then
  // serves only for messages.
  std::string path;
  Fd fd;
  int64_t size = 0;
  uint32_t gguf = 0;  // models
};

// Wants a non-empty regular file with at least one of the three execute bits. The checks use fstat
// on the open descriptor, so they concern the very file that will be copied.
Result<Source> OpenEngine(const std::string& path) {
  Source s{path, Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0, 0};
  if (!s.fd) return Fail(Error::Wrap("--engine", Error::FromErrno("open", path, errno)));
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || st.st_size == 0)
    return Fail(Trf("--engine {}: not an executable regular file", path), Errc::kInvalid);
  s.size = st.st_size;
  return s;
}

// option is the name put in front of errors, which tells the two models apart when both are given.
// Unlike the engine, a model needs no execute bit but must have a GGUF version that can be read.
Result<Source> OpenModel(std::string_view option, const std::string& path) {
  Source s{path, Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0, 0};
  if (!s.fd) return Fail(Error::Wrap(option, Error::FromErrno("open", path, errno)));
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Trf("{} {}: not a regular file", option, path), Errc::kInvalid);
  auto v = eval::GGUFVersion(s.fd.get(), path);
  if (!v) return Fail(Error::Wrap(option, v.error()));
  s.size = st.st_size;
  s.gguf = *v;
  return s;
}

// A file copied beside its destination under a temporary name; removed unless placed.
class Staged {
 public:
  Staged() = default;
  // Starts from empty members, so the swap leaves o without a temporary name and its destructor
  // removes nothing. With a copied name, the moved-from object would delete the file its successor
  // still needs.
  Staged(Staged&& o) noexcept { *this = std::move(o); }
  Staged& operator=(Staged&& o) noexcept {
    std::swap(tmp_, o.tmp_);
    dest_ = std::move(o.dest_);
    sha_ = std::move(o.sha_);
    return *this;
  }
  ~Staged() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  // Copies from the open source, hashing what is written.
  static Result<Staged> Copy(const Source& src, const std::string& dest, mode_t mode) {
    Staged s;
    s.dest_ = dest;
    // Lies in the destination's own directory because rename replaces a file atomically only
    // within one file system.
    s.tmp_ = fs::Join(fs::Dir(dest), ".install-" + RandomHex(8) + "-" + fs::Base(dest));
    // O_EXCL makes an existing file or link of that name an error instead of a target. The file
    // stays private to its owner until the content is complete and fchmod sets the final mode.
    Fd out(::open(s.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
      // Nothing was created, so the destructor must have nothing to unlink. Later failures return
      // with the name still set, and the partial file goes away with s.
      s.tmp_.clear();
      return Fail(Error::FromErrno("create", fs::Dir(dest), errno));
    }
    Sha256 h;
    std::string buf(1 << 20, '\0');
    for (off_t off = 0;;) {
      // Reads at an explicit offset, so the copy starts at byte 0 wherever earlier reads left the
      // descriptor's position.
      ssize_t n = ::pread(src.fd.get(), buf.data(), buf.size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read", src.path, errno));
      if (n == 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      // write may take only part of a chunk; if 4096 bytes of 1 MiB are accepted, the next round
      // goes on at w = 4096. A result of 0 sets no errno, so it is reported as EIO and does not
      // loop.
      for (size_t w = 0; w < chunk.size();) {
        ssize_t k = ::write(out.get(), chunk.data() + w, chunk.size() - w);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return Fail(Error::FromErrno("write", s.tmp_, k < 0 ? errno : EIO));
        w += static_cast<size_t>(k);
      }
      // Hashes the bytes just written, so the digest describes the copy even if the source is
      // modified later.
      h.Update(chunk);
      off += n;
    }
    // fchmod sets the mode exactly, whereas a mode passed to open would be cut down by the umask.
    if (::fchmod(out.get(), mode) != 0) return Fail(Error::FromErrno("chmod", s.tmp_, errno));
    // Done before the file gets its final name, so that after a crash the destination does not
    // point at content that had not reached the disk.
    if (::fsync(out.get()) != 0) return Fail(Error::FromErrno("sync", s.tmp_, errno));
    // close can still report a write error, so its result counts. release hands the descriptor
    // over, which keeps the Fd from closing it a second time.
    if (::close(out.release()) != 0) return Fail(Error::FromErrno("close", s.tmp_, errno));
    s.sha_ = h.HexDigest();
    return s;
  }
  // For data already in memory, here the pin. It computes no digest, so sha() stays empty for such
  // a file.
  static Result<Staged> Write(const std::string& dest, std::string_view data, mode_t mode) {
    Staged s;
    s.dest_ = dest;
    s.tmp_ = fs::Join(fs::Dir(dest), ".install-" + RandomHex(8) + "-" + fs::Base(dest));
    Fd out(::open(s.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out) {
      s.tmp_.clear();
      return Fail(Error::FromErrno("create", fs::Dir(dest), errno));
    }
    if (::write(out.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
      return Fail(Error::FromErrno("write", s.tmp_, errno));
    return s;
  }

  const std::string& tmp() const { return tmp_; }
  const std::string& dest() const { return dest_; }
  const std::string& sha() const { return sha_; }
  // To be called once the rename has succeeded: the temporary name no longer exists, and the
  // destructor must not try to remove it.
  void Placed() { tmp_.clear(); }

 private:
  std::string tmp_, dest_, sha_;
};

// Moves every staged file onto its destination. When one move fails, the ones made are undone, so
// the machine keeps what it had.
Status PlaceAll(std::vector<Staged*> files) {
  // An empty backup means that nothing existed at dest before, so undoing the move is removing the
  // file.
  struct Done {
    std::string dest, backup;
  };
  std::vector<Done> done;
  // Goes backwards through the moves that succeeded. A destination that was new is removed; one
  // that replaced a file gets that file back by renaming the backup over it.
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->backup.empty()) {
        ::unlink(it->dest.c_str());
      } else {
        ::rename(it->backup.c_str(), it->dest.c_str());
      }
    }
  };
  for (Staged* f : files) {
    Done d{f->dest(), ""};
    if (::access(f->dest().c_str(), F_OK) == 0) {
      // A hard link keeps the old content reachable under a second name while the destination
      // stays in place until rename replaces it in one step. A backup left by an interrupted run
      // is unlinked first, because link fails when the name exists.
      d.backup = f->dest() + ".before-install";
      ::unlink(d.backup.c_str());
      if (::link(f->dest().c_str(), d.backup.c_str()) != 0) {
        Error e = Error::FromErrno("link", d.backup, errno);
        undo();
        return Fail(e);
      }
    }
    if (::rename(f->tmp().c_str(), f->dest().c_str()) != 0) {
      Error e = Error::FromErrno("rename", f->dest(), errno);
      // This move did not happen and is not in done, so its destination still holds the old file;
      // only the extra link has to go.
      if (!d.backup.empty()) ::unlink(d.backup.c_str());
      undo();
      return Fail(e);
    }
    f->Placed();
    done.push_back(std::move(d));
  }
  // The old files are given up only after every move has succeeded, since until then undo needs
  // them.
  for (const auto& d : done)
    if (!d.backup.empty()) ::unlink(d.backup.c_str());
  return Ok();
}

// Names the real user, or gives the uid when the password database has no entry. Under sudo the
// real user is root, so SUDO_USER is added to show who started it, as in "root (sudo by NAME)".
std::string InstalledBy() {
  std::string who = std::to_string(::getuid());
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) who = pw->pw_name;
  if (auto sudo = env::Getenv("SUDO_USER"); !sudo.empty()) who += " (sudo by " + sudo + ")";
  return who;
}

// One start of the staged engine with a staged model through the real sandbox, the key challenge
// and one fixed verdict; prints how long each took.
Status Prove(const Invocation& inv, const Staged& engine, const Staged& model, std::string_view label,
             const std::string& variant, std::string* out) {
  // Points at the temporary files and the digests taken while copying, so what is tried out is
  // exactly what PlaceAll later moves into place.
  eval::SidecarOptions o;
  o.engine_path = engine.tmp();
  o.self = inv.executable;
  o.engine_sha = engine.sha();
  eval::ExecSidecar sidecar(o, std::make_unique<eval::PlaintextModelProvider>(model.tmp(), model.sha()));
  auto t = Steady::now();
  if (auto st = sidecar.Start(inv.ctx); !st)
    return Fail(Error::Wrap(Trf("the engine did not start with the {} in its sandbox", label), st.error()));
  *out += Trf("  {}: engine started in its sandbox and proved its key in {}\n", label, Took(t));
  eval::LocalEvaluator judge(sidecar.BaseURL(), sidecar.APIKey(), sidecar.HTTPClient(),
                             eval::ContractFor(variant));
  // A fixed edit that adds one harmless line. Any usable verdict passes: the danger value is
  // printed for the administrator to read but not compared with anything.
  const Diff d = diff::Build("CLAUDE.md", "# notes\n- use tabs\n",
                             "# notes\n- use tabs\n- run the unit tests before each commit\n");
  // Restarted so that the verdict's time does not include starting the engine.
  t = Steady::now();
  auto v = judge.Evaluate(inv.ctx, d);
  // Closed before the verdict is looked at, so the engine is shut down whether or not the
  // evaluation succeeded.
  sidecar.Close();
  if (!v) return Fail(Error::Wrap(Trf("the {} gave no usable verdict", label), v.error()));
  *out += Trf("  {}: one fixed verdict in {}: {} (danger {:.2f}; a harmless edit was asked)\n", label, Took(t),
              v->Reasoning, v->Danger);
  return Ok();
}

// Works in stages: open and check the sources, copy them under temporary names, try the copies
// out, and only then place them together with the pin. An error before PlaceAll leaves the
// installed files as they were, and the Staged objects remove their copies on return.
Status Install(const Invocation& inv, const std::vector<std::string>& args) {
  auto a = ParseInstall(args);
  if (!a) return Fail(a.error());
  auto engine = OpenEngine(a->engine);
  if (!engine) return Fail(engine.error());
  auto model = OpenModel("--model", a->model);
  if (!model) return Fail(model.error());
  std::optional<Source> config;
  if (!a->config_model.empty()) {
    auto c = OpenModel("--config-model", a->config_model);
    if (!c) return Fail(c.error());
    config = std::move(*c);
  }
  // Has to come before the first directory is created, or the message that nothing was changed
  // would be untrue.
  if (auto st = sandbox::SandboxAvailable(); !st)
    return Fail(Error::Wrap(Tr("this machine cannot run the engine in its sandbox; nothing was changed"),
                            st.error()));

  // The report is collected and printed at the end; an install that fails shows only its error.
  std::string out = Tr("Found:\n");
  out += Trf("  engine        {} ({})\n", engine->path, Size(engine->size));
  out += Trf("  model         {} ({}, GGUF version {})\n", model->path, Size(model->size), model->gguf);
  if (config)
    out += Trf("  config model  {} ({}, GGUF version {})\n", config->path, Size(config->size), config->gguf);
  out += Trf("  variant       {}\n", a->variant.empty() ? Tr("none (the contract for a general model)") : a->variant);

  const std::string data = inv.dirs.data;
  if (auto st = fs::MkdirAll(data, 0700); !st) return Fail(st.error());
  // A newly created data directory has mode 0700, which shuts out other users, yet the engine
  // opens the model in it as its own user. This therefore has to precede the proof.
  if (auto st = eval::EnsureTraversableDir(data); !st) return Fail(st.error());
  const std::string engine_dest = product::EnginePath(inv.dirs);
  if (auto st = fs::MkdirAll(fs::Dir(engine_dest), 0755); !st) return Fail(st.error());

  auto t = Steady::now();
  // The engine may be read and run by every user. The models are 0640, so the engine's user needs
  // the ownership change below to open them.
  auto s_engine = Staged::Copy(*engine, engine_dest, 0755);
  if (!s_engine) return Fail(s_engine.error());
  auto s_model = Staged::Copy(*model, fs::Join(data, kModelFile), 0640);
  if (!s_model) return Fail(s_model.error());
  std::optional<Staged> s_config;
  if (config) {
    auto c = Staged::Copy(*config, fs::Join(data, kConfigModelFile), 0640);
    if (!c) return Fail(c.error());
    s_config = std::move(*c);
  }
  // The engine re-opens its model as its own user.
  for (Staged* m : {&*s_model, s_config ? &*s_config : nullptr})
    if (m)
      if (auto st = sandbox::ChownEngineUser(m->tmp()); !st) return Fail(st.error());
  std::string steps = Tr("Steps:\n");
  steps += Trf("  copied and hashed in {}\n", Took(t));

  // The proof runs on the new files before anything the machine had is replaced.
  if (auto st = Prove(inv, *s_engine, *s_model, Tr("model"), a->variant, &steps); !st) return st;
  if (s_config)
    if (auto st = Prove(inv, *s_engine, *s_config, Tr("config model"), a->variant, &steps); !st) return st;

  // Ties the digests computed during the copy to the installed names. ShowStatus later compares
  // the sizes with the files on disk, and Remove the digests.
  eval::EnginePin pin;
  pin.engine = {fs::Base(engine_dest), s_engine->sha(), engine->size};
  pin.model = {kModelFile, s_model->sha(), model->size};
  if (s_config) pin.config_model = eval::PinnedFile{kConfigModelFile, s_config->sha(), config->size};
  pin.variant = a->variant;
  pin.installed_at = FormatRFC3339UTC(std::chrono::system_clock::now());
  pin.installed_by = InstalledBy();
  if (auto st = fs::MkdirAll(inv.dirs.config, 0755); !st) return Fail(st.error());
  // Staged like the other files, so it takes part in the same all-or-nothing placement.
  auto s_pin = Staged::Write(fs::Join(inv.dirs.config, eval::kEnginePinFile), eval::EncodeEnginePin(pin), 0600);
  if (!s_pin) return Fail(s_pin.error());
  std::vector<Staged*> all = {&*s_engine, &*s_model};
  if (s_config) all.push_back(&*s_config);
  // The pin goes last: it appears only once the files it describes are in place, and a failure
  // before it leaves the previous pin untouched.
  all.push_back(&*s_pin);
  if (auto st = PlaceAll(all); !st) return Fail(Error::Wrap(Tr("placing the files failed; the machine keeps what it had"), st.error()));

  out += steps;
  out += Tr("Installed:\n");
  out += Trf("  {}  sha256 {}\n", engine_dest, pin.engine.sha256);
  out += Trf("  {}  sha256 {}\n", fs::Join(data, kModelFile), pin.model.sha256);
  if (pin.config_model)
    out += Trf("  {}  sha256 {}\n", fs::Join(data, kConfigModelFile), pin.config_model->sha256);
  out += Trf("  pins in {}\n", fs::Join(inv.dirs.config, eval::kEnginePinFile));
  if (env::LoadDeviceMode(data) != "private")
    out += Tr("Note: this device is in cloud mode, where only a signed manifest provides the engine and "
              "model; the daemon ignores these pins here.\n");
  else
    out += Tr("Restart the daemon to judge with them; 'wyvernmoat engine status' shows what it uses.\n");
  Out(out);
  return Ok();
}

// Processes whose executable is path.
std::vector<pid_t> Running(const std::string& path) {
  // The result is empty both when nothing runs and when the path or /proc cannot be read, so it is
  // fit for display and proves no absence.
  std::vector<pid_t> out;
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so a symbolic link anywhere in path has to be
  // resolved before the two can be equal.
  auto want = std::filesystem::weakly_canonical(path, ec);
  if (ec) return out;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the entries of /proc whose names are all digits are processes; this also keeps stol
    // from meeting anything else.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Its own error code, because a process may end during the walk or its link may be closed to
    // this user; such a process is skipped.
    std::error_code ec2;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
    if (!ec2 && exe == want) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Compares sizes only, which needs no reading of a file that may be gigabytes long; the line shows
// the pinned digest and not one computed here. Without a pin it gives just path and size.
std::string FileLine(const std::string& path, const std::optional<eval::PinnedFile>& pinned) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Trf("{} (missing)", path);
  std::string s = fmt::format("{} ({})", path, Size(st.st_size));
  if (!pinned) return s;
  s += Trf(", pinned sha256 {}", pinned->sha256);
  if (pinned->size != st.st_size)
    s += Trf(" — its size differs from the pin ({}): the daemon will refuse it", Size(pinned->size));
  return s;
}

// Reports each part on its own: a missing marker, a refused pin or an absent file changes its own
// line, and the command still succeeds.
Status ShowStatus(const Invocation& inv) {
  const std::string pin_path = fs::Join(inv.dirs.config, eval::kEnginePinFile);
  const bool is_private = env::LoadDeviceMode(inv.dirs.data) == "private";
  std::string evaluator = Tr("not known (the daemon has not said)");
  if (auto m = liveness::Load(fs::Join(inv.dirs.data, "liveness.json")); m && !m->Evaluator.empty())
    evaluator = m->Evaluator;
  const std::string server = product::BackendBaseURL(inv.dirs);
  std::string out = Tr("Wyvernmoat engine\n");
  out += Trf("  Evaluator:     {}\n", evaluator);
  out += Trf("  Server:        {}\n", server.empty() ? std::string(Tr("none")) : server);
  out += Trf("  Device mode:   {}\n", is_private ? "private" : "cloud");
  // Stays empty both when the pin is refused and when there is none, so the file lines below then
  // appear without pin details.
  std::optional<eval::EnginePin> pin;
  // Has three outcomes: an error for a pin file that is refused, success holding nothing when
  // there is no pin, and success holding the pin. Hence the two levels of dereferencing.
  auto p = eval::LoadEnginePin(inv.dirs.config);
  if (!p) {
    out += Trf("  Pin file:      {} refused: {}\n", pin_path, p.error().message());
  } else if (!*p) {
    out += Tr("  Pin file:      none (nothing was installed with 'wyvernmoat engine install')\n");
  } else {
    pin = **p;
    out += Trf("  Pin file:      {}, installed {} by {}, variant {}{}\n", pin_path, pin->installed_at,
               pin->installed_by, pin->variant.empty() ? Tr("none (general model)") : pin->variant,
               is_private ? "" : Tr(" — ignored in cloud mode"));
  }
  const std::string engine = product::EnginePath(inv.dirs);
  out += Trf("  Engine:        {}\n", FileLine(engine, pin ? std::optional(pin->engine) : std::nullopt));
  out += Trf("  Model:         {}\n", FileLine(fs::Join(inv.dirs.data, kModelFile),
                                                pin ? std::optional(pin->model) : std::nullopt));
  // Also shown for a file that no pin mentions, so a config model left in the data directory does
  // not go unnoticed.
  if ((pin && pin->config_model) || fs::Exists(fs::Join(inv.dirs.data, kConfigModelFile)))
    out += Trf("  Config model:  {}\n",
               FileLine(fs::Join(inv.dirs.data, kConfigModelFile), pin ? pin->config_model : std::nullopt));
  const auto running = Running(engine);
  out += Trf("  Running:       {}\n",
             running.empty() ? std::string(Tr("no (started on demand, stopped when idle)"))
                             : Trf("yes (process {})", running.front()));
  const auto activity = eval::LoadEngineActivity(inv.dirs.data);
  out += Trf("  Last start:    {}\n", activity.last_start.empty() ? std::string(Tr("never")) : activity.last_start);
  out += Trf("  Last verdict:  {}\n",
             activity.last_verdict.empty() ? std::string(Tr("never")) : activity.last_verdict);
  Out(out);
  return Ok();
}

// Needs a readable pin, because the digests in it decide which files may be deleted.
Status Remove(const Invocation& inv) {
  const std::string pin_path = fs::Join(inv.dirs.config, eval::kEnginePinFile);
  auto p = eval::LoadEnginePin(inv.dirs.config);
  if (!p) return Fail(Error::Wrap(Trf("{} cannot be used", pin_path), p.error()));
  if (!*p) return Fail(Trf("nothing to remove: there is no {} ('wyvernmoat engine install' writes it)", pin_path));
  const eval::EnginePin& pin = **p;
  std::string out;
  // Deletes a file only if its digest is the pinned one, so a file that someone put there since
  // the install is kept. A missing file is passed over in silence; a failed unlink is noted in the
  // report and the remaining files are still handled.
  auto drop = [&](const std::string& path, const eval::PinnedFile& f) {
    if (!fs::Exists(path)) return;
    if (!eval::HasHash(path, f.sha256)) {
      out += Trf("kept {}: it is not the file that was installed\n", path);
      return;
    }
    if (::unlink(path.c_str()) != 0) {
      out += Trf("could not remove {}: {}\n", path, Error::FromErrno("remove", path, errno).message());
      return;
    }
    out += Trf("removed {}\n", path);
  };
  drop(product::EnginePath(inv.dirs), pin.engine);
  drop(fs::Join(inv.dirs.data, pin.model.file), pin.model);
  if (pin.config_model) drop(fs::Join(inv.dirs.data, pin.config_model->file), *pin.config_model);
  // Comes after the files because the pin is the record of what may be removed.
  if (::unlink(pin_path.c_str()) != 0) return Fail(Error::FromErrno("remove", pin_path, errno));
  ::unlink(fs::Join(inv.dirs.data, eval::kEngineActivityFile).c_str());
  out += Trf("removed {}\n", pin_path);
  out += Tr("Restart the daemon; without an engine every change is flagged for review.\n");
  Out(out);
  return Ok();
}

}  // namespace

// install parses its own arguments, while the other subcommands take none. The check for extra
// arguments therefore stands after install and before the rest, and for "engine foo bar" it is
// "bar" that gets reported, not "foo".
Status RunEngine(const Invocation& inv) {
  if (inv.args.empty()) return Fail(UsageError(Tr("missing subcommand: install, status or remove")));
  const std::string& sub = inv.args[0];
  const std::vector<std::string> rest(inv.args.begin() + 1, inv.args.end());
  if (sub == "install") return Install(inv, rest);
  if (!rest.empty()) return Fail(UsageError(Trf("unexpected argument {}", Quote(rest[0]))));
  if (sub == "status") return ShowStatus(inv);
  if (sub == "remove") return Remove(inv);
  return Fail(UsageError(Trf("unknown subcommand {}", Quote(sub))));
}

}  // namespace wm::cli
