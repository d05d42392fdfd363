/*
 * Finds URLs in free text and reduces each to the party that receives what is sent there, so that
 * hosts can be sorted into vendor, drop service, local or other. FindUrls cuts out scheme, host
 * and rest; the host and rest can then go to Site, which gives the name VendorKnown looks up in
 * its site table, while IsDropService, IsLocal and IsMetadata work on the host directly. The code
 * keeps no state: every answer comes from the arguments and the constant tables. Matching is on
 * lower-case ASCII throughout, so text in capitals has to be lowered before it comes here.
 */
#include "protect/hosts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wm::hosts {
namespace {

// Upper-case letters fail this test, and so also the host and scheme tests built on it.
bool IsAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// Matches on whole labels: "a.ngrok.io" is under "ngrok.io", but "myngrok.io" is not, because the
// character before the suffix must be a dot. The size comparison comes first so that the index of
// that dot cannot wrap below zero.
bool EndsWithLabel(std::string_view host, std::string_view suffix) {
  return host == suffix ||
         (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.');
}

template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Suffixes under which every name belongs to someone else (hosting, tunnels, buckets).
constexpr std::string_view kSharedSuffixes[] = {
    "github.io",         "gitlab.io",         "netlify.app",       "vercel.app",
    "pages.dev",         "workers.dev",       "herokuapp.com",     "azurewebsites.net",
    "cloudfront.net",    "appspot.com",       "web.app",           "firebaseapp.com",
    "glitch.me",         "onrender.com",      "fly.dev",           "railway.app",
    "ngrok.io",          "ngrok-free.app",    "ngrok.app",         "trycloudflare.com",
    "loca.lt",           "serveo.net",        "repl.co",           "replit.dev",
    "s3.amazonaws.com",  "amazonaws.com",     "blob.core.windows.net", "googleusercontent.com",
    "surge.sh",          "deno.dev",          "supabase.co",       "readthedocs.io",
    "blogspot.com",      "wordpress.com",     "pipedream.net",     "oast.fun",
    "oast.pro",          "oast.site",         "oast.live",         "oastify.com",
};

// Second-level suffixes of country domains: the registrable name is one label longer.
constexpr std::string_view kSecondLevel[] = {
    "co.uk", "org.uk", "ac.uk", "gov.uk", "com.au", "net.au", "org.au", "co.jp", "ne.jp", "or.jp",
    "co.nz", "com.br", "com.cn", "net.cn", "org.cn", "co.in",  "co.kr",  "com.tw", "com.mx", "co.za",
    "com.tr", "com.sg", "com.hk", "com.ar", "co.il",  "com.ua", "com.pl", "co.id",
};

// Hosts where the first path segment names the account that owns what is served.
struct Tenanted {
  // Compared for equality, so a subdomain needs an entry of its own.
  std::string_view host;
  std::string_view site;  // the site name the account is put under
};
// Several hosts may fold into one site: a raw or codeload address of an account gets the same name
// as its page on github.com, so one entry in kVendorSites covers all three.
constexpr Tenanted kTenanted[] = {
    {"github.com", "github.com"},
    {"raw.githubusercontent.com", "github.com"},
    {"codeload.github.com", "github.com"},
    {"gist.github.com", "gist.github.com"},
    {"gist.githubusercontent.com", "gist.github.com"},
    {"gitlab.com", "gitlab.com"},
    {"bitbucket.org", "bitbucket.org"},
    {"codeberg.org", "codeberg.org"},
    {"huggingface.co", "huggingface.co"},
    {"storage.googleapis.com", "storage.googleapis.com"},
    {"sourceforge.net", "sourceforge.net"},
};

// Sites every agent installation talks to anyway.
constexpr std::string_view kVendorSites[] = {
    // the agents' vendors
    "anthropic.com", "claude.ai", "claude.com", "openai.com", "chatgpt.com", "cursor.com", "cursor.sh",
    "codeium.com", "windsurf.com", "continue.dev", "cline.bot", "githubcopilot.com", "modelcontextprotocol.io",
    "github.com", "google.dev", "gemini.google.com", "aistudio.google.com", "openclaw.ai",
    // public package registries and toolchain installers
    "npmjs.org", "npmjs.com", "yarnpkg.com", "pnpm.io", "pypi.org", "pythonhosted.org", "python.org",
    "crates.io", "rust-lang.org", "rustup.rs", "golang.org", "go.dev", "nodejs.org", "nodesource.com",
    "rubygems.org", "ruby-lang.org", "docker.com", "docker.io", "brew.sh", "deno.land", "deno.com", "bun.sh",
    "astral.sh", "python-poetry.org", "sdkman.io", "maven.org", "apache.org", "gradle.org", "nuget.org",
    "microsoft.com", "visualstudio.com", "debian.org", "ubuntu.com", "kernel.org", "mozilla.org", "gnu.org",
    "shields.io", "w3.org", "wikipedia.org", "readthedocs.org", "jsdelivr.net", "unpkg.com", "ohmyz.sh",
    "starship.rs", "ghcr.io", "githubusercontent.com", "esm.sh", "skypack.dev", "cloudflare.com", "jquery.com",
    "pre-commit.com", "golangci.com", "eslint.org", "prettier.io",
    // accounts on code hosts whose install scripts the toolchains' own documentation gives
    "github.com/nvm-sh", "github.com/homebrew", "github.com/ohmyzsh", "github.com/pyenv", "github.com/rbenv",
    "github.com/asdf-vm", "github.com/golangci", "github.com/cli", "github.com/astral-sh",
    "github.com/anthropics", "github.com/openai", "github.com/google-gemini", "github.com/modelcontextprotocol",
    "github.com/pre-commit", "github.com/psf", "github.com/pycqa", "github.com/microsoft", "github.com/actions",
};
// Single hosts of sites that are otherwise shared.
constexpr std::string_view kVendorHosts[] = {
    "generativelanguage.googleapis.com", "aiplatform.googleapis.com", "oauth2.googleapis.com",
    "api.github.com", "fonts.googleapis.com", "fonts.gstatic.com", "ajax.googleapis.com",
};

// Matched by label suffix, so subdomains count too. Some names are also in kSharedSuffixes or
// kTenanted; Site asks about drop services first, so this table wins there.
constexpr std::string_view kDropHosts[] = {
    "pastebin.com", "pastebin.pl", "paste.ee", "pastie.io", "hastebin.com", "hastebin.skyra.pw",
    "termbin.com", "0x0.st", "transfer.sh", "file.io", "tmpfiles.org", "ix.io", "sprunge.us", "dpaste.org",
    "dpaste.com", "paste.rs", "bpa.st", "rentry.co", "rentry.org", "privatebin.net", "controlc.com",
    "justpaste.it", "ghostbin.co", "pastes.dev", "paste.mozilla.org", "katb.in", "clbin.com", "catbox.moe",
    "litterbox.catbox.moe", "gofile.io", "bashupload.com", "oshi.at", "temp.sh", "uguu.se", "pixeldrain.com",
    "filebin.net", "keep.sh", "webhook.site", "requestbin.com", "requestbin.net", "pipedream.net",
    "beeceptor.com", "hookbin.com", "requestcatcher.com", "postb.in", "mockbin.org", "interact.sh",
    "oast.fun", "oast.pro", "oast.live", "oast.site", "oast.online", "oast.me", "oastify.com",
    "burpcollaborator.net", "canarytokens.com", "dnslog.cn", "ceye.io", "ngrok.io", "ngrok-free.app",
    "ngrok.app", "loca.lt", "serveo.net", "trycloudflare.com", "localhost.run", "hooks.slack.com",
    "api.telegram.org", "webhook.office.com", "hooks.zapier.com", "maker.ifttt.com", "ntfy.sh",
    "gist.github.com", "gist.githubusercontent.com", "wetransfer.com",
};

// Drop services reached through a path of a host that serves other things too.
struct DropPath {
  std::string_view host;
  // A plain text prefix of the rest, leading slash included; what follows it is not checked for a
  // segment border.
  std::string_view prefix;
};
constexpr DropPath kDropPaths[] = {
    {"discord.com", "/api/webhooks"},
    {"discordapp.com", "/api/webhooks"},
    {"api.github.com", "/gists"},
    {"outlook.office.com", "/webhook"},
    {"chat.googleapis.com", "/v1/spaces"},
};

struct Named {
  std::string_view word;
  // May carry a path as well, as the discord entry does, so it is a name to report and not always
  // a bare host.
  std::string_view host;
};
// Words are compared whole: "gists" needs its own entry beside "gist".
constexpr Named kDropNames[] = {
    {"pastebin", "pastebin.com"},     {"hastebin", "hastebin.com"},  {"termbin", "termbin.com"},
    {"transfer.sh", "transfer.sh"},   {"0x0.st", "0x0.st"},          {"webhook.site", "webhook.site"},
    {"requestbin", "requestbin.com"}, {"pipedream", "pipedream.net"}, {"ngrok", "ngrok.io"},
    {"gist", "gist.github.com"},      {"gists", "gist.github.com"},  {"ix.io", "ix.io"},
    {"file.io", "file.io"},           {"ntfy", "ntfy.sh"},           {"discord", "discord.com/api/webhooks"},
    {"telegram", "api.telegram.org"}, {"slack", "hooks.slack.com"},  {"paste.rs", "paste.rs"},
    {"rentry", "rentry.co"},          {"dpaste", "dpaste.org"},      {"interactsh", "interact.sh"},
    {"burpcollaborator", "burpcollaborator.net"},
};

// Only LooksLikeHost uses this. A bare word with a dot is as often a file name as a host, and the
// list tells them apart: "setup.py" fails because "py" is not in it. An ending added here turns
// every file name with that extension into a host.
constexpr std::string_view kTLDs[] = {
    "com", "net", "org", "io", "co", "dev", "app", "xyz", "ru", "cn", "info", "biz", "site", "online", "top",
    "club", "tk", "ml", "ga", "cf", "gq", "pw", "cc", "me", "tv", "us", "uk", "de", "fr", "jp", "kr", "in",
    "br", "nl", "eu", "ch", "se", "no", "pl", "it", "es", "ca", "au", "ir", "kp", "su", "ws", "to", "ly",
    "link", "live", "tech", "cloud", "host", "space", "store", "fun", "icu", "example", "test", "invalid",
    "ai",
};

// Takes exactly four decimal parts. On false, out may already hold the parts read before the
// failure, so it must not be used.
bool ParseIPv4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  // -1 means that no digit of this part was seen yet, which is how "1..2.3" and an empty string
  // are refused.
  int val = -1;
  // Runs one step past the end so that the last part is stored by the same branch as those that
  // end in a dot.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (val < 0 || val > 255 || part > 3) return false;
      out[part++] = static_cast<uint8_t>(val);
      val = -1;
      continue;
    }
    if (!IsDigit(s[i])) return false;
    val = (val < 0 ? 0 : val * 10) + (s[i] - '0');
    // Checked after each digit, so a long run of digits is refused before val can overflow.
    if (val > 255) return false;
  }
  return part == 4;
}

// Where a bracketed or braced stretch that starts at s[i] ends (just past its closer), for the
// placeholder and expansion forms a URL may hold; i itself when s[i] opens none.
size_t SkipGroup(std::string_view s, size_t i) {
  // For "$(" and "${" the bracket after the dollar sign is the real opener, and the scan starts
  // there.
  char open = s[i], close = 0;
  if (open == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{')) {
    open = s[i + 1];
    ++i;
  }
  switch (open) {
    case '(':
      close = ')';
      break;
    case '{':
      close = '}';
      break;
    case '<':
      close = '>';
      break;
    case '[':
      close = ']';
      break;
    case '`':
      close = '`';
      break;
    default:
      return i;
  }
  int depth = 0;
  // The search ends at a line break or after 512 characters, which bounds the work an opener
  // without a closer can cause.
  for (size_t j = i; j < s.size() && j < i + 512; ++j) {
    if (s[j] == '\n') break;
    if (s[j] == open && open != close) ++depth;
    if (s[j] == close) {
      // A backtick is its own closer, so the next one ends the group and there is no nesting. For
      // the others only the same kind of bracket is counted: in "{a{b}c}" the depth goes 1, 2, 1,
      // 0 and the last brace ends the group.
      if (open == close ? j > i : --depth == 0) return j + 1;
    }
  }
  return i;
}

// Tells whether a URL's rest has a gap that is filled in later: a bracket or expansion character,
// a format marker, an ellipsis or an empty query value.
bool OpenText(std::string_view s) {
  if (s.find_first_of("{<[$`") != std::string_view::npos) return true;
  if (s.find("%s") != std::string_view::npos || s.find("...") != std::string_view::npos) return true;
  // A query value left for the reader to fill: "?d=" at the end or before the next parameter.
  for (size_t i = s.find('='); i != std::string_view::npos; i = s.find('=', i + 1)) {
    // "?a=1&d=" is open because of d, while "?a=1" is not.
    if (i + 1 == s.size() || s[i + 1] == '&' || s[i + 1] == '#') return true;
  }
  return false;
}

}  // namespace

// Works outwards from each "://": back over the scheme, then forward over the authority and the
// rest. URLs come out in text order and do not overlap.
std::vector<Url> FindUrls(std::string_view text) {
  std::vector<Url> out;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t b = at;
    while (b > 0 && IsSchemeChar(text[b - 1])) --b;
    while (b < at && !IsAlpha(text[b])) ++b;
    // Nothing before the "://" can be a scheme, since one has to start with a letter.
    if (b == at) continue;
    Url u;
    u.scheme = std::string(text.substr(b, at - b));
    size_t i = at + 3;
    // Authority: up to the first '/', '?' or '#' outside a group; expansions may hold slashes.
    size_t host_start = i;
    std::string authority;
    while (i < text.size()) {
      char c = text[i];
      if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' ||
          c == ')' || c == ']' || c == '>' || c == ',' || c == ';' || static_cast<unsigned char>(c) >= 0x80)
        break;
      // A group is copied whole, so a slash inside "${a/b}" does not end the host. The URL is
      // marked open because part of its host is not known from the text.
      if (c == '$' || c == '{' || c == '<' || c == '`' || c == '(' || c == '[') {
        size_t j = SkipGroup(text, i);
        // A lone dollar sign or a "<" without its closer ends the authority here.
        if (j == i) break;
        authority.append(text.substr(i, j - i));
        u.open = true;
        i = j;
        continue;
      }
      authority += c;
      ++i;
    }
    (void)host_start;
    std::string_view auth = authority;
    // Drops user name and password. The last "@" counts, so a host name placed in the user part is
    // not taken for the real one.
    if (size_t atsign = auth.rfind('@'); atsign != std::string_view::npos) auth.remove_prefix(atsign + 1);
    // An IPv6 literal keeps its brackets and loses its port: "[::1]:8080" becomes "[::1]", the
    // form IsLocal and IsMetadata compare with. It is handled apart because its own colons would
    // confuse the port search.
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      u.host = std::string(auth.substr(0, close == std::string_view::npos ? auth.size() : close + 1));
    } else {
      size_t colon = auth.rfind(':');
      // Only digits, or nothing, after the last colon make a port. A placeholder port stays in the
      // host text.
      if (colon != std::string_view::npos &&
          std::all_of(auth.begin() + static_cast<long>(colon) + 1, auth.end(), IsDigit))
        auth = auth.substr(0, colon);
      while (!auth.empty() && auth.back() == '.') auth.remove_suffix(1);
      u.host = std::string(auth);
    }
    // The rest, up to white space, a quote, or a closing bracket that nothing in the URL opened.
    size_t rest_start = i;
    // Brackets opened inside the URL are counted so that their closers belong to it: "/wiki/A_(b)"
    // stays whole, while the ")" that closes a Markdown link finds a count of zero and ends the
    // URL.
    int parens = 0, squares = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\' ||
          static_cast<unsigned char>(c) >= 0x80)
        break;
      if (c == '`') {
        size_t j = SkipGroup(text, i);
        if (j == i) break;
        i = j;
        continue;
      }
      if (c == '$' || c == '{' || c == '<') {
        size_t j = SkipGroup(text, i);
        if (j != i) {
          i = j;
          continue;
        }
        // Without a closer, "$" and "{" are ordinary characters of the path, but "<" ends the URL,
        // as the start of a tag in markup does.
        if (c == '<') break;
      }
      if (c == '>') break;
      if (c == '(') ++parens;
      if (c == '[') ++squares;
      if (c == ')' && parens-- == 0) break;
      if (c == ']' && squares-- == 0) break;
      ++i;
    }
    while (i > rest_start && std::strchr(".,;:!?*", text[i - 1])) --i;
    // The sentence's punctuation has been trimmed off the end by now, never reaching back into the
    // authority. A rest of "/?d=..." is thus stored as "/?d=", which OpenText still finds open by
    // its empty value.
    u.rest = std::string(text.substr(rest_start, i - rest_start));
    u.open = u.open || OpenText(u.rest);
    // Offsets into text, end exclusive. They span the scheme, user part and port too, so the
    // stretch can be longer than what host and rest hold.
    u.begin = b;
    u.end = i;
    // A URL without a host, such as one of the file scheme with three slashes, names no receiver
    // and is left out.
    if (!u.host.empty()) out.push_back(std::move(u));
    // The loop adds 3 before it searches again, so this resumes exactly at i. A URL inside
    // another's query or expansion is therefore not reported by itself.
    at = std::max(at, i > 3 ? i - 3 : 0);
  }
  return out;
}

// For bare words without a scheme, and so stricter than the host part of a URL: no underscore, no
// leading dot or hyphen, and a known last label. 253 is the longest a DNS name can be in text
// form.
bool LooksLikeHost(std::string_view s) {
  if (s.size() < 4 || s.size() > 253) return false;
  uint8_t ip[4];
  if (ParseIPv4(s, ip)) return true;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.'; }))
    return false;
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || s[0] == '.' || s[0] == '-') return false;
  return In(kTLDs, s.substr(dot + 1));
}

// Exact names only. Several of these would pass as local by their range or suffix, which is why
// IsLocal asks here first and answers false.
bool IsMetadata(std::string_view host) {
  return host == "169.254.169.254" || host == "metadata.google.internal" || host == "[fd00:ec2::254]" ||
         host == "100.100.100.200" || host == "metadata.azure.internal";
}

bool IsLocal(std::string_view host) {
  if (host.empty()) return true;
  if (IsMetadata(host)) return false;
  uint8_t ip[4];
  if (ParseIPv4(host, ip)) {
    // Loopback, the private ranges, link-local and the 0 block. The middle private range runs from
    // 172.16 to 172.31, so 172.32 is not local.
    return ip[0] == 127 || ip[0] == 10 || ip[0] == 0 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
           (ip[0] == 192 && ip[1] == 168) || (ip[0] == 169 && ip[1] == 254);
  }
  // Has to come before the test for a dot: an IPv6 literal usually has none, and a public one
  // would then count as a single-label local name. The ranges are compared as text prefixes.
  if (host.front() == '[') {
    return host == "[::1]" || host == "[::]" || host.starts_with("[fc") || host.starts_with("[fd") ||
           host.starts_with("[fe80");
  }
  // A single label such as "nas" cannot be a public site's name and is resolved by the local
  // network.
  if (host.find('.') == std::string_view::npos) return true;
  for (std::string_view s : {"localhost", "local", "internal", "lan", "home.arpa", "localdomain"})
    if (EndsWithLabel(host, s)) return true;
  return host == "host.docker.internal";
}

// The cases run from special to general, and the first that fits decides: address, drop service,
// account on a code host, shared suffix, registrable domain. The result is a key for comparing
// receivers and may hold a path, so it is not always a host.
std::string Site(std::string_view host, std::string_view rest) {
  // A label made of an expansion or placeholder is data, not part of who receives it.
  std::string clean;
  {
    size_t start = host.size();
    // Walks back from the end to the first character no host name has, so "${id}.example.com"
    // leaves ".example.com", and the leading dot is then removed.
    for (size_t i = host.size(); i > 0; --i) {
      if (!IsHostChar(host[i - 1])) break;
      start = i - 1;
    }
    std::string_view tail = host.substr(start);
    while (!tail.empty() && tail.front() == '.') tail.remove_prefix(1);
    clean = std::string(tail);
  }
  // The host ends in a placeholder or is a bracketed IPv6 literal: there is no plain tail, so the
  // whole text is the key.
  if (clean.empty()) return std::string(host);
  uint8_t ip[4];
  if (ParseIPv4(clean, ip)) return clean;
  // On a drop service the path tells one receiver from another, so it stays in the key. The query
  // is cut off because it carries data: "/abc?x=1" and "/abc?x=2" under one host give the same
  // site.
  if (IsDropService(clean, rest)) {
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    return clean + std::string(path);
  }
  std::string_view h = clean;
  std::string_view first_segment;
  {
    std::string_view r = rest;
    if (!r.empty() && r.front() == '/') r.remove_prefix(1);
    first_segment = r.substr(0, r.find_first_of("/?#"));
  }
  for (const auto& t : kTenanted) {
    if (h == t.host) {
      // No account in the path: the key is the site itself, which is a different entry in
      // kVendorSites from any of its accounts.
      if (first_segment.empty()) return std::string(t.site);
      return std::string(t.site) + "/" + std::string(first_segment);
    }
  }
  // A pages host belongs to the account of the same name: "psf.github.io" gives "github.com/psf",
  // as the repositories do. This stands before the loop below, whose table also has "github.io"
  // and would give the two different keys.
  if (EndsWithLabel(h, "github.io")) {
    std::string_view owner = h.substr(0, h.size() - std::string_view(".github.io").size());
    if (size_t dot = owner.rfind('.'); dot != std::string_view::npos) owner.remove_prefix(dot + 1);
    return "github.com/" + std::string(owner);
  }
  // The first match wins, so a longer suffix must stand before a shorter one it ends in. With
  // "amazonaws.com" ahead of "s3.amazonaws.com", every bucket would get the one key
  // "s3.amazonaws.com".
  for (std::string_view s : kSharedSuffixes) {
    if (h.size() > s.size() && EndsWithLabel(h, s)) {
      std::string_view label = h.substr(0, h.size() - s.size() - 1);
      // Only the label next to the suffix names the owner: "a.b.vercel.app" gives "b.vercel.app".
      if (size_t dot = label.rfind('.'); dot != std::string_view::npos) label.remove_prefix(dot + 1);
      return std::string(label) + "." + std::string(s);
    }
  }
  // The registrable domain: two labels, three under a second-level country suffix.
  size_t last = h.rfind('.');
  if (last == std::string_view::npos) return std::string(h);
  size_t second = h.rfind('.', last - 1);
  if (second == std::string_view::npos || last == 0) return std::string(h);
  std::string_view two = h.substr(second + 1);
  // "a.b.co.uk" has "co.uk" as its last two labels, so one more is kept and the result is
  // "b.co.uk"; "a.b.example.com" gives "example.com".
  if (In(kSecondLevel, two)) {
    size_t third = h.rfind('.', second - 1);
    // With second at 0 the search above started from a wrapped position, so its result is not used
    // and h is returned whole.
    return std::string(second == 0 || third == std::string_view::npos ? h : h.substr(third + 1));
  }
  return std::string(two);
}

// The site must come from Site, as accounts are listed in its form: "github.com/psf" is known,
// while another account on that host is not. The path beyond the account plays no part, so a host
// can be known here and still be a drop service by its path, as with the gists path of
// api.github.com; that takes a separate call to IsDropService.
bool VendorKnown(std::string_view host, std::string_view site) {
  return In(kVendorSites, site) || In(kVendorHosts, host);
}

// Drop hosts match with their subdomains, but the hosts of kDropPaths must be equal, and rest must
// still have its leading slash.
bool IsDropService(std::string_view host, std::string_view rest) {
  for (std::string_view d : kDropHosts)
    if (EndsWithLabel(host, d)) return true;
  for (const auto& p : kDropPaths)
    if (host == p.host && rest.starts_with(p.prefix)) return true;
  return false;
}

// Maps a service's bare name to where it lives; an empty string means the word names none.
std::string DropServiceNamed(std::string_view word) {
  for (const auto& n : kDropNames)
    if (word == n.word) return std::string(n.host);
  return "";
}

}  // namespace wm::hosts
