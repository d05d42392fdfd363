#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace wm {

// Own sentinel causes. They travel beside errno values in Error::code().
enum class Errc {
  kTooLarge = 1,
  kEscape,
  kBaseSymlink,
  kCanceled,
  kDeadlineExceeded,
  kClosed,
  kInvalid,
  kNotRegular,
};
}  // namespace wm

template <>
struct std::is_error_code_enum<wm::Errc> : std::true_type {};

namespace wm {

const std::error_category& WmCategory();
std::error_code make_error_code(Errc e);

// An error message with one testable cause. Wrapping prefixes the message and keeps the cause,
// so a missing file stays ENOENT however many layers report it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string msg, std::error_code code = {});
  Error(std::string msg, Errc code) : Error(std::move(msg), make_error_code(code)) {}

  // "prefix: cause"
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A whole new message (formats such as "%w: %q ..."), same cause.
  static Error Rephrase(std::string msg, const Error& cause);
  // "op path: no such file or directory", cause = errno.
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  static Error FromErrno(std::string_view what, int err);

  const std::string& message() const { return msg_; }
  std::error_code code() const { return code_; }
  bool Is(std::error_code c) const { return code_ && code_ == c; }
  bool Is(Errc c) const { return Is(make_error_code(c)); }
  bool IsErrno(int e) const { return code_ == std::error_code(e, std::generic_category()) ||
                                     code_ == std::error_code(e, std::system_category()); }
  bool IsNotFound() const { return IsErrno(ENOENT); }

 private:
  std::string msg_;
  std::error_code code_;
};

// Lower-case errno text as the product prints it ("no such file or directory").
std::string ErrnoText(int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg, std::error_code c = {}) {
  return std::unexpected<Error>(Error(std::move(msg), c));
}
inline std::unexpected<Error> Fail(std::string msg, Errc c) {
  return std::unexpected<Error>(Error(std::move(msg), c));
}
inline Status Ok() { return {}; }

}  // namespace wm
