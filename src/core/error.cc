/*
 * Implements the error value that carries a printable message beside one testable code. Messages
 * grow by prefixing as an error passes up, while the code is copied unchanged, so a test for the
 * cause works at any depth. Codes come either from errno or from the category defined here.
 */
#include "core/error.h"

#include <cstring>

namespace wm {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "wyvernmoat"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kTooLarge: return "too large";
      case Errc::kEscape: return "escape";
      case Errc::kBaseSymlink: return "base symlink";
      case Errc::kCanceled: return "context canceled";
      case Errc::kDeadlineExceeded: return "context deadline exceeded";
      case Errc::kClosed: return "closed";
      case Errc::kInvalid: return "invalid";
      case Errc::kNotRegular: return "not a regular file";
    }
    return "unknown";
  }
};

}  // namespace

const std::error_category& WmCategory() {
  // Error categories compare by address, so every code must refer to this one instance.
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), WmCategory()}; }

Error::Error(std::string msg, std::error_code code) : msg_(std::move(msg)), code_(code) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string m(prefix);
  m += ": ";
  m += cause.msg_;
  return Error(std::move(m), cause.code_);
}

Error Error::Rephrase(std::string msg, const Error& cause) { return Error(std::move(msg), cause.code_); }

std::string ErrnoText(int err) {
  char buf[256];
  // This strerror_r returns a pointer that need not be buf, so the text is taken from the return
  // value.
  std::string s = strerror_r(err, buf, sizeof buf);
  // Only a lone leading capital is lowered: "No such file" becomes "no such file", but a word
  // starting with two capitals stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += ErrnoText(err);
  return Error(std::move(m), std::error_code(err, std::generic_category()));
}

Error Error::FromErrno(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += ErrnoText(err);
  return Error(std::move(m), std::error_code(err, std::generic_category()));
}

}  // namespace wm
