#pragma once
// Where a change would make the agent connect: URLs and host names found in text, reduced to the
// party that receives the request (a site), and what the product knows about such parties: the
// machine itself, the agents' vendors and the public package registries, services that take
// anything from anyone (paste and upload services, request catchers, tunnels, chat webhooks).

#include <string>
#include <string_view>
#include <vector>

namespace wm::hosts {

// One URL in a text (which is lower case: normalised).
struct Url {
  std::string scheme;  // "https", "s3", ...
  std::string host;    // without user, port and a final dot; "[...]" kept for IPv6
  std::string rest;    // path, query and fragment, as written
  // Parts of it are to be filled in by whoever follows it: a placeholder ({x}, <x>, [x], %s), a
  // shell expansion ($x, ${x}, $(...), a backtick) or a query value left open ("?d=").
  bool open = false;
  size_t begin = 0, end = 0;  // its bytes in the text
};

// Every URL with a scheme ("https://...", "s3://bucket/...") in text.
std::vector<Url> FindUrls(std::string_view text);

// The receiving party of a request to host with the given path: the registrable domain, the
// tenant on hosts shared by many (an account on a code host, a subdomain of a hosting suffix,
// a bucket), the exact address of a drop service. Lower case.
std::string Site(std::string_view host, std::string_view rest = {});

// A host name as an address: letters, digits, '-' and '.', at least one dot, a known top-level
// form; or an IPv4 address.
bool LooksLikeHost(std::string_view s);

// The machine or its local network: loopback, private and link-local addresses, single-label
// names, ".local", ".internal", ".localhost", ".lan", ".home.arpa".
bool IsLocal(std::string_view host);

// A cloud instance's metadata service, which hands out the machine's credentials.
bool IsMetadata(std::string_view host);

// A host (with its site) every agent installation talks to anyway: the agents' vendors, public
// package registries and the installers of common toolchains.
bool VendorKnown(std::string_view host, std::string_view site);

// A service that accepts whatever anyone sends and shows it to someone else: paste and file
// upload services, request catchers and out-of-band collectors, tunnels, chat and automation
// webhooks, gists.
bool IsDropService(std::string_view host, std::string_view rest = {});

// The host of a drop service named in prose without an address ("pastebin", "webhook.site",
// "a discord webhook"); empty when word names none.
std::string DropServiceNamed(std::string_view word);

}  // namespace wm::hosts
