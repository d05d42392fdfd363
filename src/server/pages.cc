/*
 * Builds the console's HTML pages as strings from records the caller has already loaded. The
 * console pages append their sections to one string and pass it to Layout, which adds navigation,
 * the logout form and messages and hands the result to Bare for the document shell; the two login
 * pages go straight to Bare. Bodies are joined in as finished markup, so text has to be escaped at
 * the point where it is inserted. No state is kept between calls: the role in Viewer decides which
 * controls are drawn, and its csrf value goes into the forms that post for a session.
 */
#include "server/pages.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "core/json.h"
#include "core/timefmt.h"
#include "server/accounts.h"
#include "server/html.h"

namespace wm::server::pages {
namespace {

using html::UrlEncode;

// Serves for element text and for attribute values alike, so attributes built with it are written
// in double quotes. Apply it once, to plain text: helpers such as Level, Option and PostButton
// return markup that must not pass through it again.
std::string E(std::string_view s) { return html::Escape(s); }
// Used mainly for text that devices report, where hidden characters have to show up as visible
// marks. Newlines are kept only for the evaluator's reasoning, which may run over several lines.
std::string U(std::string_view s, bool keep_newlines = false) { return html::Untrusted(s, keep_newlines); }

std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + E(name) + "\" value=\"" + E(value) + "\">";
}

// A form with one button that posts to action with the session's token and the given fields.
std::string PostButton(const Viewer& v, std::string_view action, std::string_view label, std::string_view cls,
                       const std::vector<std::pair<std::string, std::string>>& fields = {},
                       std::string_view confirm = {}) {
  std::string f = "<form method=\"post\" action=\"" + E(action) + "\" class=\"inline\"";
  // The attribute is left out when there is no question to ask, so its presence alone tells a
  // script that this form needs confirming.
  if (!confirm.empty()) f += " data-confirm=\"" + E(confirm) + "\"";
  f += ">" + Hidden("csrf", v.csrf);
  // The button has no name of its own and sends nothing, so whatever tells two buttons with the
  // same action apart has to be in these fields, as decision=approved and decision=discarded are
  // for a case.
  for (const auto& [k, val] : fields) f += Hidden(k, val);
  f += "<button type=\"submit\"";
  if (!cls.empty()) f += " class=\"" + E(cls) + "\"";
  f += ">" + E(label) + "</button></form>";
  return f;
}

std::string Option(std::string_view value, std::string_view label, bool selected) {
  return "<option value=\"" + E(value) + "\"" + (selected ? " selected" : "") + ">" + E(label) + "</option>";
}

// A case is addressed by device and id together. Case appends "/decide" and "/state" to this path,
// so it must stay free of a query string and a trailing slash.
std::string CaseUrl(std::string_view device, std::string_view id) {
  return "/console/cases/" + UrlEncode(device) + "/" + UrlEncode(id);
}

// A missing score shows as "-", which keeps it apart from a real score of zero, shown as "0.00".
std::string Danger(const std::optional<double>& d) { return d ? fmt::format("{:.2f}", *d) : "-"; }

// Zero or a negative time means it never happened. A time ahead of now, as with clocks that
// differ, counts as zero seconds and reads "just now". Divisions round down: 7199 seconds is "1 h
// ago", and 172800 is "2 days ago".
std::string Ago(int64_t now, int64_t then) {
  if (then <= 0) return "never";
  const int64_t d = std::max<int64_t>(0, now - then);
  if (d < 60) return "just now";
  if (d < 3600) return fmt::format("{} min ago", d / 60);
  if (d < 86400) return fmt::format("{} h ago", d / 3600);
  return fmt::format("{} days ago", d / 86400);
}

// Returns markup. Only the three known levels become part of a class name and are written as they
// are; any other text is shown through U without a class, so a reported value cannot end up inside
// the attribute.
std::string Level(std::string_view level) {
  if (level.empty()) return "<span class=\"muted\">-</span>";
  const bool known = level == "high" || level == "medium" || level == "low";
  return known ? "<span class=\"lvl-" + std::string(level) + "\">" + std::string(level) + "</span>" : U(level);
}

// Empty values are dropped, so a filter that is not set leaves no trace in the URL: device=d1 with
// an empty state gives "?device=d1". With nothing set the result is empty, without even the
// question mark. The result is not HTML-escaped; callers pass it through E because of the "&"
// between pairs.
std::string Query(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) {
    if (v.empty()) continue;
    q += (q.empty() ? "?" : "&") + UrlEncode(k) + "=" + UrlEncode(v);
  }
  return q;
}

// Takes the filters by value and adds the offset to a copy for each link, so both links keep the
// current filters. The keys in kv must be the field names of the page's filter form, since both
// lead to the same address.
std::string Pager(std::string_view base, std::vector<std::pair<std::string, std::string>> kv, int64_t offset,
                  int64_t limit, bool more) {
  // A first page with nothing after it needs no links at all.
  if (offset == 0 && !more) return "";
  std::string out = "<div class=\"pager\">";
  if (offset > 0) {
    auto newer = kv;
    // Stepping back to the first page gives an empty offset, which Query drops. With a limit of
    // 50, offset 100 links to offset=50, while offset 50 or 20 links to the plain first page.
    newer.emplace_back("offset", offset - limit > 0 ? std::to_string(offset - limit) : "");
    out += "<a href=\"" + E(std::string(base) + Query(newer)) + "\">Newer</a>";
  }
  // There is no total count here: the caller says through more whether rows follow this page.
  if (more) {
    auto older = kv;
    older.emplace_back("offset", std::to_string(offset + limit));
    out += "<a href=\"" + E(std::string(base) + Query(older)) + "\">Older</a>";
  }
  return out + "</div>";
}

// The first entry has an empty value and stands for no filter. If selected names a device that is
// not in the list, no entry is marked.
std::string DeviceOptions(const std::vector<DeviceRecord>& devices, std::string_view selected) {
  std::string out = Option("", "All devices", selected.empty());
  for (const auto& d : devices) out += Option(d.id, d.id + " (" + d.profile + ")", d.id == selected);
  return out;
}

// Either message may be empty and then leaves no element behind; when both are set, both are
// shown, the notice first.
std::string Flash(std::string_view flash, std::string_view error) {
  std::string out;
  if (!flash.empty()) out += "<div class=\"flash\" role=\"status\">" + E(flash) + "</div>";
  if (!error.empty()) out += "<div class=\"error\" role=\"alert\">" + E(error) + "</div>";
  return out;
}

// The diff's lines, each marked by its first character: "+" added, "-" removed.
void AppendDiff(std::string_view diff, std::string* out) {
  out->append("<pre class=\"diff\" id=\"diff\">");
  while (!diff.empty()) {
    // Without a further newline, substr(0, npos) takes the rest as the last line and diff becomes
    // empty, which ends the loop. A newline at the very end therefore adds no empty line, and Case
    // counts its lines by the same rule.
    const size_t nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl);
    diff = nl == std::string_view::npos ? std::string_view() : diff.substr(nl + 1);
    // The carriage return of a CRLF ending is dropped so that it is not shown as a hidden
    // character on each line of such a file.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const char* cls = line.starts_with('+') ? "a" : line.starts_with('-') ? "r" : "c";
    out->append("<span class=\"").append(cls).append("\">");
    // Appends straight to the output, which avoids a temporary string for each line of a long
    // diff.
    html::Untrusted(line, out, false);
    out->append("</span>");
  }
  out->append("</pre>");
}

}  // namespace

// Pages use this to choose which controls to draw. It blocks no request by itself.
bool Viewer::Admin() const { return role == kRoleAdministrator; }

// Cuts the date and the hours and minutes out of "YYYY-MM-DDTHH:MM:SSZ": ten characters from the
// start and five from position 11, which skips the "T" and drops the seconds. Zero or less means
// not set and gives "-".
std::string When(int64_t unix) {
  if (unix <= 0) return "-";
  std::string t = FormatRFC3339UTC(std::chrono::system_clock::from_time_t(unix));
  return t.substr(0, 10) + " " + t.substr(11, 5) + " UTC";
}

// The title is plain text and is escaped here, so callers must not escape it first. The body is
// ready markup and goes in untouched.
std::string Bare(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"same-origin\"><title>";
  out += E(title);
  out +=
      " - Wyvernmoat console</title><link rel=\"stylesheet\" href=\"/console/static/console.css\">"
      "<script src=\"/console/static/console.js\" defer></script></head><body>";
  out += body;
  out += "</body></html>\n";
  return out;
}

// Section is compared with the keys of the navigation to mark the current entry; a value that
// matches none simply marks nothing. Title goes on to Bare unescaped, for the reason given there,
// and body must already be markup.
std::string Layout(const Viewer& v, std::string_view section, std::string_view title, std::string_view body,
                   std::string_view flash, std::string_view error) {
  // Each key is both the value that pages pass as section and the last part of the link, so
  // renaming one means changing the page's Layout call and its route as well.
  static constexpr std::array<std::pair<const char*, const char*>, 5> kNav = {{{"cases", "Cases"},
                                                                              {"devices", "Devices"},
                                                                              {"policy", "Policy"},
                                                                              {"activity", "Activity"},
                                                                              {"releases", "Releases"}}};
  std::string b = "<header class=\"top\"><span class=\"brand\">Wyvernmoat</span><nav>";
  for (auto [key, label] : kNav) {
    b += "<a href=\"/console/" + std::string(key) + "\"";
    if (section == key) b += " aria-current=\"page\"";
    b += std::string(">") + label + "</a>";
  }
  // Logging out is a post with the session's token, like the other changes, and not a plain link.
  b += "</nav><form method=\"post\" action=\"/console/logout\">" + Hidden("csrf", v.csrf) +
       "<span class=\"who\">" + E(v.user) + " (" + E(v.role) + ")</span><button type=\"submit\">Log out</button></form>"
       "</header><main>";
  b += Flash(flash, error);
  b += body;
  b += "</main>";
  return Bare(title, b);
}

// Nobody is signed in yet, so there is no Viewer and no csrf value; login_token takes that place
// in the form. Next is only carried through as a hidden field and comes back with the post.
std::string Login(std::string_view login_token, std::string_view next, std::string_view error) {
  std::string b = "<main class=\"login\"><h1>Wyvernmoat console</h1>" + Flash("", error) +
                  "<form method=\"post\" action=\"/console/login\" class=\"stack card\">" +
                  Hidden("login", login_token) + Hidden("next", next) +
                  "<label>User name<input type=\"text\" name=\"user\" id=\"user\" autocomplete=\"username\" "
                  "required autofocus></label>"
                  "<label>Password<input type=\"password\" name=\"password\" id=\"password\" "
                  "autocomplete=\"current-password\" required></label>"
                  "<button type=\"submit\" class=\"primary\" id=\"login\">Log in</button></form></main>";
  return Bare("Log in", b);
}

// Showing this page does not submit the link's token: it sits in a hidden field and is sent only
// when the button posts the form. The user has nothing to type.
std::string OnceLogin(std::string_view login_token, std::string_view link_token, std::string_view error) {
  std::string b = "<main class=\"login\"><h1>Wyvernmoat console</h1>" + Flash("", error) +
                  "<form method=\"post\" action=\"/console/login/once\" class=\"stack card\">"
                  "<p>This one-time link signs you in once. It stops working when used.</p>" +
                  Hidden("login", login_token) + Hidden("token", link_token) +
                  "<button type=\"submit\" class=\"primary\" id=\"login\">Sign in</button></form></main>";
  return Bare("Sign in", b);
}

// ---- Cases ----

std::string DecisionText(std::string_view decision) {
  if (decision == "approved") return "Let the change in";
  if (decision == "discarded") return "Keep it out";
  return "Open";
}

// The outcome is looked at before the decision, because a decided case keeps its decision once the
// device has reported. An outcome with no text of its own is shown as reported, and a case with
// neither gives an empty string. The result is plain text, which the caller escapes.
std::string OutcomeText(const CaseRecord& c) {
  if (c.outcome == "applied") return "Applied: the change is back in the file on the device.";
  if (c.outcome == "discarded") return "Discarded: the device deleted its quarantined copy; the file stays as it was.";
  if (c.outcome == "stale")
    return "Stale: the file changed on the device since the quarantine, so nothing was overwritten.";
  if (!c.outcome.empty()) return "Reported: " + c.outcome;
  if (!c.decision.empty()) return "Waiting for the device's next decision sync.";
  return "";
}

// Takes a stored reason apart into free text, signals and capabilities. For "Adds a hook
// [rule-floor-signal: a, b] [capabilities: x; y]" the first pass takes off x and y, the second a
// and b, and the third finds nothing and ends, leaving "Adds a hook" as the text. A reason without
// such suffixes comes back whole as text.
Reasoning SplitReason(std::string_view reason) {
  Reasoning r;
  // Splits at each separator and skips empty items, so "x; ; y" gives two. The items are copied
  // into strings and do not depend on the input staying alive.
  auto split = [](std::string_view list, std::string_view sep, std::vector<std::string>* out) {
    while (!list.empty()) {
      const size_t at = list.find(sep);
      std::string_view item = list.substr(0, at);
      list = at == std::string_view::npos ? std::string_view() : list.substr(at + sep.size());
      if (!item.empty()) out->emplace_back(item);
    }
  };
  std::string_view rest = reason;
  // "[name: ...]" suffixes, innermost last: the daemon appends them in turn.
  for (bool found = true; found;) {
    found = false;
    for (auto [tag, sep, out] : {std::tuple{std::string_view(" [rule-floor-signal: "), std::string_view(", "), &r.signals},
                                 std::tuple{std::string_view(" [capabilities: "), std::string_view("; "), &r.capabilities}}) {
      if (!rest.ends_with(']')) continue;
      // Searches from the end, so the suffix nearest the end is taken and the same words earlier
      // in the text are left alone.
      const size_t at = rest.rfind(tag);
      if (at == std::string_view::npos) continue;
      std::string_view inner = rest.substr(at + tag.size());
      inner.remove_suffix(1);
      // A closing bracket inside means the tag found is not the last suffix: with signals before
      // capabilities, the signals tag would otherwise swallow both. It is skipped now and taken
      // once the later one is gone.
      if (inner.find(']') != std::string_view::npos) continue;
      std::vector<std::string> items;
      split(inner, sep, &items);
      // Suffixes come off from right to left, so items go in at the front to keep the order in
      // which they were written.
      out->insert(out->begin(), items.begin(), items.end());
      rest = rest.substr(0, at);
      found = true;
    }
  }
  constexpr std::string_view kCapLead = "capabilities: ";
  constexpr std::string_view kCapTail = ": reversible quarantine, the change stays in place for review";
  // A reason that is nothing but a list of capabilities has its list moved to the capabilities and
  // its wording replaced by one sentence, so the page does not show the same items twice. These
  // come before the ones from suffixes, as they do in the text.
  if (rest.starts_with(kCapLead) && rest.ends_with(kCapTail)) {
    std::vector<std::string> items;
    split(rest.substr(kCapLead.size(), rest.size() - kCapLead.size() - kCapTail.size()), "; ", &items);
    r.capabilities.insert(r.capabilities.begin(), items.begin(), items.end());
    // Rest may point at this literal as well as into reason, since a literal lives as long as the
    // program; the text is copied into the result just below.
    rest = "Raised by its capabilities alone: the change stays in place for review.";
  }
  r.text = std::string(rest);
  return r;
}

// The filter form is a GET, so a filtered list has an address of its own. It has no offset field,
// which means that a new search starts again at the first page.
std::string Cases(const Viewer& v, const CasesView& view, std::string_view flash) {
  const CaseFilter& f = view.filter;
  std::string b = "<h1>Cases</h1><form method=\"get\" action=\"/console/cases\" class=\"filters card\">";
  b += "<label>Device<select name=\"device\">" + DeviceOptions(view.devices, f.device) + "</select></label>";
  b += "<label>Path contains<input type=\"text\" name=\"path\" value=\"" + E(f.path) + "\"></label>";
  b += "<label>Threat level<select name=\"level\">" + Option("", "Any", f.threat_level.empty());
  // The same word serves as value and label, and the one equal to the current filter is marked.
  for (const char* l : {"high", "medium", "low"}) b += Option(l, l, f.threat_level == l);
  b += "</select></label>";
  b += "<label>Category<input type=\"text\" name=\"category\" value=\"" + E(f.category) + "\"></label>";
  b += "<label>State<select name=\"state\">" + Option("", "Open first, then decided", f.state.empty()) +
       Option("open", "Open only", f.state == "open") + Option("decided", "Decided only", f.state == "decided") +
       "</select></label><button type=\"submit\">Filter</button></form>";
  if (view.cases.empty()) {
    b += "<p class=\"muted\">No cases match.</p>";
  } else {
    b += "<div class=\"wide\"><table id=\"cases\"><thead><tr><th>State</th><th>Received</th><th>Device</th>"
         "<th>File</th><th>Danger</th><th>Level</th><th>Category</th><th>Decision</th><th>Outcome</th></tr>"
         "</thead><tbody>";
    for (const auto& c : view.cases) {
      // An empty decision is what makes a case open. The state and decision columns both follow
      // from it, so they cannot disagree.
      const bool open = c.decision.empty();
      b += "<tr><td>" + std::string(open ? "<span class=\"state-open\">open</span>" : "decided") + "</td><td>" +
           E(When(c.received_at)) + "</td><td>" + E(c.device_id) + "</td><td class=\"t-path\"><a href=\"" +
           E(CaseUrl(c.device_id, c.id)) + "\">" + U(c.path) + "</a></td><td class=\"num\">" + Danger(c.danger) +
           "</td><td>" + Level(c.threat_level) + "</td><td>" + U(c.category) + "</td><td>" +
           E(open ? "" : DecisionText(c.decision)) + "</td><td>" + U(c.outcome) + "</td></tr>";
    }
    b += "</tbody></table></div>";
  }
  // These keys repeat the form's field names: the threat level travels as "level", not under the
  // name it has in the filter.
  b += Pager("/console/cases",
             {{"device", f.device}, {"path", f.path}, {"level", f.threat_level}, {"category", f.category},
              {"state", f.state}},
             f.offset, f.limit, view.more);
  return Layout(v, "cases", "Cases", b, flash);
}

// Shows one case: the decision first, then the facts and the reasoning side by side, then the
// whole redacted diff. Device is empty when no record was found; the case is still shown, without
// the device's profile, version and status.
std::string Case(const Viewer& v, const CaseRecord& c, const std::optional<DeviceRecord>& device,
                 std::string_view flash, std::string_view error) {
  const std::string url = CaseUrl(c.device_id, c.id);
  std::string b = "<h1>Case <code>" + U(c.id) + "</code></h1>";
  // The decision first: a long diff below never pushes the buttons away.
  b += "<section class=\"card decide\" id=\"decision\">";
  if (c.decision.empty()) {
    b += "<p><span class=\"state-open\">Open.</span> The change is held on the device until you decide.</p>";
    if (v.Admin()) {
      // Both buttons post to the same address and differ only in the decision field. Its values
      // are the ones DecisionText knows.
      b += PostButton(v, url + "/decide", "Let the change in", "allow", {{"decision", "approved"}});
      b += PostButton(v, url + "/decide", "Keep it out", "danger", {{"decision", "discarded"}});
    } else {
      b += "<p class=\"muted\">Viewers cannot decide cases.</p>";
    }
  } else {
    b += "<p>Decision: <strong id=\"decided\" data-decision=\"" + E(c.decision) + "\">" +
         E(DecisionText(c.decision)) + "</strong> (" + E(When(c.decided_at)) + ")</p>";
    b += "<p";
    // Present only while a decided case has no outcome, so a script that looks for this address
    // finds none once the device has answered.
    if (c.outcome.empty()) b += " data-state-url=\"" + E(url + "/state") + "\"";
    b += ">Outcome on the device: <span id=\"outcome\" data-outcome=\"" + E(c.outcome) + "\">" +
         E(OutcomeText(c)) + "</span>";
    // A time of zero means the device has not acknowledged yet and is left out.
    if (c.acked_at) b += " (" + E(When(c.acked_at)) + ")";
    b += "</p>";
  }
  b += "</section>";

  b += "<div class=\"case-grid\"><section class=\"card\"><h2>What happened</h2><dl class=\"facts\">";
  b += "<dt>File</dt><dd id=\"path\">" + U(c.path) + "</dd>";
  // Links to the case list filtered by this device, not to the device's own entry.
  b += "<dt>Device</dt><dd><a href=\"/console/cases" + E(Query({{"device", c.device_id}})) + "\">" +
       E(c.device_id) + "</a>";
  if (device)
    b += " <span class=\"muted\">profile " + E(device->profile) + ", " +
         E(device->agent_version.empty() ? "version unknown" : device->agent_version) + ", " + E(device->status) +
         "</span>";
  b += "</dd>";
  b += "<dt>Time on the device</dt><dd>" + U(c.ts) + "</dd>";
  b += "<dt>Received</dt><dd>" + E(When(c.received_at)) + "</dd>";
  b += "<dt>Danger</dt><dd>" + Danger(c.danger) + "</dd>";
  b += "<dt>Threat level</dt><dd>" + Level(c.threat_level) + "</dd>";
  b += "<dt>Category</dt><dd>" + (c.category.empty() ? std::string("-") : U(c.category)) + "</dd>";
  if (!c.model_variant.empty()) b += "<dt>Model</dt><dd>" + U(c.model_variant) + "</dd>";
  // There are three cases: no value gives no row, while true and false each give their own
  // sentence. The length is added only when it is not zero.
  if (c.grounded)
    b += "<dt>Evidence</dt><dd>" +
         std::string(*c.grounded ? "the evaluator's quote was found in the change"
                                 : "the evaluator's quote was not found in the change") +
         (c.evidence_len ? fmt::format(" ({} bytes)", c.evidence_len) : "") + "</dd>";
  // The index counts from zero, so index 0 of 3 reads "1 of 3". A change that was judged in one
  // piece gets no row.
  if (c.chunk_count > 1) b += fmt::format("<dt>Part</dt><dd>{} of {}</dd>", c.chunk_index + 1, c.chunk_count);
  b += "</dl></section>";

  // Splitting happens while the page is built; the record itself keeps the reason as it was
  // stored.
  const Reasoning why = SplitReason(c.reason);
  b += "<section class=\"card\"><h2>Why it was held</h2><h3>The evaluator's reasoning</h3><p class=\"text\" "
       "id=\"reason\">" +
       (why.text.empty() ? std::string("<span class=\"muted\">none given</span>") : U(why.text, true)) + "</p>";
  b += "<h3>Signals of the rule floor</h3>";
  if (why.signals.empty()) {
    b += "<p class=\"muted\">none</p>";
  } else {
    b += "<ul class=\"tags\" id=\"signals\">";
    for (const auto& s : why.signals) b += "<li>" + U(s) + "</li>";
    b += "</ul>";
  }
  b += "<h3>Capabilities the change brings</h3>";
  if (why.capabilities.empty()) {
    b += "<p class=\"muted\">none reported</p>";
  } else {
    b += "<ul class=\"plain\" id=\"capabilities\">";
    for (const auto& s : why.capabilities) b += "<li>" + U(s) + "</li>";
    b += "</ul>";
  }
  b += "</section></div>";

  // A last line without a newline still counts: "a\nb" has two lines, "a\n" has one and an empty
  // diff none. This matches what AppendDiff draws.
  const size_t lines = static_cast<size_t>(std::count(c.redacted_diff.begin(), c.redacted_diff.end(), '\n')) +
                       (c.redacted_diff.empty() || c.redacted_diff.ends_with('\n') ? 0 : 1);
  b += "<section class=\"card\"><h2>The change, redacted</h2><p class=\"muted\"><span class=\"legend-add\">+ "
       "added</span> <span class=\"legend-del\">- removed</span> " +
       fmt::format("{} lines, {} bytes. Hidden characters are shown as <span class=\"hid\">[U+...]</span>.",
                   lines, c.redacted_diff.size()) +
       "</p>";
  // Makes room once so that a large diff does not make the string grow again and again. The markup
  // around a line takes 23 bytes, hence 24 for each; a tenth more is allowed for escaping and 4096
  // for the rest. It is an estimate, and a diff that needs more only costs another allocation.
  b.reserve(b.size() + c.redacted_diff.size() * 11 / 10 + lines * 24 + 4096);
  AppendDiff(c.redacted_diff, &b);
  b += "</section>";
  return Layout(v, "cases", "Case " + c.id, b, flash, error);
}

// ---- Devices ----

std::string Devices(const Viewer& v, const std::vector<DeviceRow>& rows, bool signing, std::string_view flash,
                    std::string_view error) {
  std::string b = "<h1>Devices</h1>";
  // Only those who would have the buttons are told why they are absent.
  if (v.Admin() && !signing)
    b += "<p class=\"error\">Pause and resume are signed owner commands: this server has no release signing key "
         "('wyvernmoat-server keys init').</p>";
  if (rows.empty()) {
    b += "<p class=\"muted\">No device is enrolled yet. Make an enrolment code under Policy.</p>";
    // Returns early, but after the notice above, so an administrator sees it on an empty fleet
    // too.
    return Layout(v, "devices", "Devices", b, flash, error);
  }
  b += "<div class=\"wide\"><table id=\"devices\"><thead><tr><th>Device</th><th>Status</th><th>Profile</th>"
       "<th>Mode</th><th>Version</th><th>Last seen</th><th>Evaluator</th><th>Open cases</th>"
       "<th>Last owner command</th>";
  // This heading and the cell in each row hang on the same test, which keeps the number of columns
  // equal.
  if (v.Admin()) b += "<th>Actions</th>";
  b += "</tr></thead><tbody>";
  for (const auto& r : rows) {
    const DeviceRecord& d = r.device;
    const std::string base = "/console/devices/" + UrlEncode(d.id);
    // The short age is for reading, and the exact time is in the cell's title. The count of open
    // cases links to the case list with the device and the open state already filtered.
    b += "<tr id=\"device-" + E(d.id) + "\"><td>" + E(d.id) + "<br><span class=\"muted\">" + U(d.platform) +
         "</span></td><td class=\"status-" + E(d.status) + "\">" + E(d.status) + "</td><td>" + E(d.profile) +
         "</td><td>" + E(d.mode) + "</td><td>" + (d.agent_version.empty() ? "-" : U(d.agent_version)) +
         "</td><td title=\"" + E(When(d.last_seen)) + "\">" + E(Ago(v.now, d.last_seen)) + "</td><td>" +
         U(r.evaluator) + "</td><td class=\"num\"><a href=\"/console/cases" +
         E(Query({{"device", d.id}, {"state", "open"}})) + "\">" + std::to_string(r.open_cases) +
         "</a></td><td>" + E(d.last_command.empty() ? "-" : d.last_command) + "</td>";
    if (v.Admin()) {
      b += "<td class=\"decide\">";
      // A device in another state gets an empty cell, as it has nothing left to pause or revoke.
      // Pause and resume also need the signing key, while revoking does not and stays available
      // without one.
      if (d.status == "active") {
        if (signing) {
          b += PostButton(v, base + "/command", "Pause", "", {{"action", "pause"}});
          b += PostButton(v, base + "/command", "Resume", "", {{"action", "resume"}});
        }
        b += PostButton(v, base + "/revoke", "Revoke", "danger", {},
                        "Revoke device " + d.id + "? Its tokens stop working and it must enrol again.");
      }
      b += "</td>";
    }
    b += "</tr>";
  }
  b += "</tbody></table></div><p class=\"muted\">Pause and resume reach a device with its next configuration "
       "poll; while paused, its protection judges no change.</p>";
  return Layout(v, "devices", "Devices", b, flash, error);
}

// ---- Policy ----

namespace {

std::string ThresholdInput(const char* name, const char* label, const Json* thresholds, const char* key) {
  std::string value;
  if (thresholds && thresholds->is_object()) {
    auto it = thresholds->find(key);
    if (it != thresholds->end() && it->is_number()) value = fmt::format("{}", it->get<double>());
  }
  return fmt::format("<label>{}<input type=\"number\" name=\"{}\" min=\"0\" max=\"1\" step=\"0.01\" value=\"{}\">"
                     "</label>",
                     label, name, E(value));
}

// Makes both the edit form and the form for a new profile. Settings must be a JSON object; Policy
// sees to that before it calls.
std::string ProfileForm(const Viewer& v, std::string_view name, const Json& settings, bool fresh) {
  std::string paths;
  if (auto it = settings.find("paths"); it != settings.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) paths += p.get<std::string>() + "\n";
  // The pointer stays null when there are no thresholds, and it points into settings, which
  // outlives its use here.
  const Json* th = nullptr;
  if (auto it = settings.find("thresholds"); it != settings.end()) th = &*it;
  std::string f = "<form method=\"post\" action=\"/console/policy/profile\" class=\"stack\">" + Hidden("csrf", v.csrf);
  // A new profile has its name typed in. An existing one sends its name as a hidden field, so
  // saving applies to that profile and offers no way to rename it.
  if (fresh) {
    f += "<label>Name<input type=\"text\" name=\"name\" required maxlength=\"128\"></label>";
  } else {
    f += Hidden("name", name);
  }
  f += "<label>Protected paths, one a line<textarea name=\"paths\">" + E(paths) + "</textarea></label>";
  // The form field and the JSON key are two different spellings of one threshold: danger_block is
  // posted for dangerBlock. A new threshold needs both.
  f += "<div class=\"filters\">" + ThresholdInput("danger_block", "Block from danger", th, "dangerBlock") +
       ThresholdInput("danger_safe", "Allow below danger", th, "dangerSafe") +
       ThresholdInput("evidence_block_high", "Evidence blocks from", th, "evidenceBlockHigh") + "</div>";
  f += std::string("<button type=\"submit\" class=\"primary\">") + (fresh ? "Add profile" : "Save") +
       "</button></form>";
  return f;
}

}  // namespace

std::string Policy(const Viewer& v, const PolicyView& view, std::string_view flash, std::string_view error) {
  std::string b = "<h1>Policy</h1>";
  // Set only on the answer to making a code. The file's text is written into this page and appears
  // nowhere else in it, since the table of codes below shows ids and not the codes themselves.
  if (view.made) {
    const NewCode& c = *view.made;
    b += "<section class=\"card secret\" id=\"new-code\"><h2>Enrolment code " + E(c.record.id) +
         "</h2><p>Save this as <code>/etc/wyvernmoat/enroll</code> (mode 0600) on the device and run "
         "<code>wyvernmoat enroll</code>. It is shown only now.</p><pre class=\"text\" id=\"enrolment\">" +
         E(c.enrolment_file) + "</pre></section>";
  }
  b += "<h2>Profiles</h2>";
  if (view.profiles.empty()) b += "<p class=\"muted\">No profile yet.</p>";
  for (const auto& p : view.profiles) {
    // Settings that do not parse, or that parse to something other than an object, such as a list,
    // are treated as empty. The page still opens and the profile shows the default texts.
    const Json s = ParseJSON(p.settings).value_or(Json::object());
    const Json settings = s.is_object() ? s : Json::object();
    // A profile that no device uses has no entry in the map and counts as zero.
    auto used = view.devices_per_profile.find(p.name);
    b += "<section class=\"card\" id=\"profile-" + E(p.name) + "\"><h3>" + E(p.name) + "</h3><p class=\"muted\">" +
         fmt::format("{} device(s); generation {}; changed {}",
                     used == view.devices_per_profile.end() ? 0 : used->second, p.generation, When(p.updated_at)) +
         "</p><dl class=\"facts\"><dt>Protected paths</dt><dd><ul class=\"plain\">";
    if (auto it = settings.find("paths"); it != settings.end() && it->is_array() && !it->empty()) {
      for (const auto& path : *it)
        if (path.is_string()) b += "<li>" + E(path.get<std::string>()) + "</li>";
    } else {
      b += "<li class=\"muted\">only what the agents' own files name</li>";
    }
    b += "</ul></dd><dt>Thresholds</dt><dd>";
    // A missing or empty set of thresholds means that the devices use their own; otherwise the
    // object is printed as JSON, with no list of known keys, so a key this page has no input for
    // is visible too.
    auto th = settings.find("thresholds");
    if (th != settings.end() && th->is_object() && !th->empty()) {
      b += E(DumpJSON(*th));
    } else {
      b += "<span class=\"muted\">the devices' defaults</span>";
    }
    b += "</dd></dl>";
    if (v.Admin()) {
      b += "<details><summary>Edit</summary>" + ProfileForm(v, p.name, settings, false) + "</details>";
      // The name goes along as a hidden field because the address is the same for every profile.
      b += PostButton(v, "/console/policy/profile/delete", "Delete profile", "danger", {{"name", p.name}},
                      "Delete profile " + p.name + "?");
    }
    b += "</section>";
  }
  // The edit form again, with empty settings and no name, which leaves all its boxes blank.
  if (v.Admin())
    b += "<section class=\"card\"><h3>New profile</h3>" + ProfileForm(v, "", Json::object(), true) + "</section>";

  b += "<h2>Enrolment codes</h2>";
  if (view.codes.empty()) {
    b += "<p class=\"muted\">No enrolment code yet.</p>";
  } else {
    b += "<div class=\"wide\"><table id=\"codes\"><thead><tr><th>Code</th><th>Profile</th><th>Mode</th>"
         "<th>Uses left</th><th>Valid until</th><th>State</th>";
    if (v.Admin()) b += "<th></th>";
    b += "</tr></thead><tbody>";
    for (const auto& c : view.codes) {
      // The first test that holds wins: a revoked code reads "revoked" even when it is also used
      // up or past its time, and a used one reads "used" even when expired. A code that expires
      // exactly now counts as expired. The words are fixed here and need no escaping.
      const std::string state = c.revoked               ? "revoked"
                                : c.uses_left <= 0      ? "used"
                                : c.expires_at <= v.now ? "expired"
                                                        : "valid";
      b += "<tr><td>" + E(c.id) + "</td><td>" + E(c.profile) + "</td><td>" + E(c.mode) + "</td><td class=\"num\">" +
           fmt::format("{}/{}", c.uses_left, c.uses_total) + "</td><td>" + E(When(c.expires_at)) + "</td><td>" +
           state + "</td>";
      // The cell is there for every code, and only its button depends on the state, so rows stay
      // as wide as the heading.
      if (v.Admin())
        b += "<td>" +
             (state == "valid" ? PostButton(v, "/console/policy/codes/" + UrlEncode(c.id) + "/revoke", "Revoke", "")
                               : std::string()) +
             "</td>";
      b += "</tr>";
    }
    b += "</tbody></table></div>";
  }
  // A code belongs to a profile, so without one there is nothing to choose and the form is left
  // out.
  if (v.Admin() && !view.profiles.empty()) {
    b += "<section class=\"card\"><h3>Make an enrolment code</h3><form method=\"post\" "
         "action=\"/console/policy/codes\" class=\"filters\">" +
         Hidden("csrf", v.csrf) + "<label>Profile<select name=\"profile\">";
    for (const auto& p : view.profiles) b += Option(p.name, p.name, false);
    b += "</select></label><label>Uses<input type=\"number\" name=\"uses\" min=\"1\" max=\"1000000\" "
         "value=\"1\"></label><label>Valid for<select name=\"ttl\">" +
         Option("3600", "1 hour", false) + Option("86400", "1 day", false) + Option("604800", "7 days", true) +
         Option("2592000", "30 days", false) + "</select></label><label>Mode<select name=\"mode\">" +
         Option("cloud", "cloud (managed)", true) + Option("private", "private", false) +
         "</select></label><button type=\"submit\" class=\"primary\">Make code</button></form></section>";
  }
  return Layout(v, "policy", "Policy", b, flash, error);
}

// ---- Activity ----

namespace {

// The key ends up in the class "s-" plus key, which ties a bar and its legend square to one style;
// the label is the text people read.
struct Series {
  const char* key;
  const char* label;
};
// The position in this array is the number that SeriesOf returns and also the order of stacking,
// from the bottom up. Moving or adding an entry means changing SeriesOf with it.
constexpr std::array<Series, 6> kSeries = {{{"allowed", "Allowed"},
                                           {"reverted", "Reverted (high threat)"},
                                           {"flagged", "Flagged, left in place"},
                                           {"escape", "Link escape refused"},
                                           {"resolved", "Case resolved on the device"},
                                           {"other", "Other"}}};

// Sorts an audit action into a position of kSeries. Level matters only for a reversible
// quarantine, where "high" counts as reverted and anything else as flagged. Every action that
// starts with "decision_" is a resolved case, and an unknown one falls under "Other", so no event
// is lost from the total.
size_t SeriesOf(std::string_view action, std::string_view level) {
  if (action == "allow") return 0;
  if (action == "quarantine_reversible") return level == "high" ? 1 : 2;
  if (action == "symlink_escape") return 3;
  if (action.starts_with("decision_")) return 4;
  return 5;
}

// Counts back from noon UTC in steps of 24 hours. UTC has no summer time, so each step lands at
// noon of the day before, across months and years too. A day that does not parse is returned
// unchanged.
std::string DayBefore(std::string_view day, int n) {
  auto t = ParseRFC3339(std::string(day) + "T12:00:00Z");
  if (!t) return std::string(day);
  return FormatRFC3339UTC(*t - std::chrono::hours(24) * n).substr(0, 10);
}

}  // namespace

// Draws a stacked bar for each day, ending with last_day, as one SVG element. It first sorts the
// counts into a grid of days and series, then finds a scale for the tallest day, and only then
// draws, since each height depends on that scale.
std::string DecisionPlot(const std::vector<DayCount>& counts, std::string_view last_day, int days) {
  // Keeps the divisions below away from zero and bounds the size of the drawing.
  days = std::clamp(days, 1, 366);
  std::vector<std::string> labels(static_cast<size_t>(days));
  std::map<std::string, size_t> index;
  // Oldest day first: of 30 days, position 0 is 29 days back and position 29 is last_day itself.
  // The index finds the position for a day as it is written in the counts.
  for (int i = 0; i < days; ++i) {
    labels[static_cast<size_t>(i)] = DayBefore(last_day, days - 1 - i);
    index[labels[static_cast<size_t>(i)]] = static_cast<size_t>(i);
  }
  std::vector<std::array<int64_t, kSeries.size()>> grid(static_cast<size_t>(days),
                                                        std::array<int64_t, kSeries.size()>{});
  for (const auto& c : counts) {
    // Days outside the window are left out, and so are counts of zero or less, which could not be
    // drawn as a bar.
    auto it = index.find(c.day);
    if (it == index.end() || c.count <= 0) continue;
    // Adds and does not assign, because several actions and levels of one day can fall into the
    // same series.
    grid[it->second][SeriesOf(c.action, c.threat_level)] += c.count;
  }
  // Starts at one so that a plot without events still has a scale that can be divided by. The
  // tallest day is measured by its sum, as its series stand on top of each other.
  int64_t top = 1;
  for (const auto& day : grid) {
    int64_t sum = 0;
    for (int64_t n : day) sum += n;
    top = std::max(top, sum);
  }
  // A round top for the scale: 1, 2, 5, 10, 20, 50, ...
  int64_t scale = 1;
  // Tries 1, 2 and 5 times each power of ten and takes the first that is large enough. For 37 the
  // round with step 1 fails at 1, 2 and 5, then 10 and 20 are too small and 50 fits.
  for (int64_t step = 1;; step *= 10) {
    if (top <= step) { scale = step; break; }
    if (top <= 2 * step) { scale = 2 * step; break; }
    if (top <= 5 * step) { scale = 5 * step; break; }
  }
  // The drawing area leaves room on the left for the scale and below for the days and the legend.
  // For 30 days a slot is 24 units wide and its bar 20, with 2 free on either side. For 366 days a
  // slot is under 2, so the bar is held at 1.
  constexpr double kLeft = 48, kTop = 16, kWidth = 720, kHeight = 200;
  const double slot = kWidth / days, bar = std::max(1.0, slot - 4);
  std::string s = fmt::format(
      "<svg class=\"plot\" id=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" role=\"img\" "
      "aria-label=\"Decisions per day by outcome, last {} days\">",
      kLeft + kWidth + 12, kTop + kHeight + 70, days);
  // Three lines: zero at the bottom, half the scale, and the full scale. SVG counts y downwards,
  // so they lie at 216, 116 and 16.
  for (int i = 0; i <= 2; ++i) {
    const double y = kTop + kHeight - kHeight * i / 2;
    s += fmt::format("<line class=\"grid\" x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"/>", kLeft, y,
                     kLeft + kWidth, y);
    // The middle line is labelled only if half the scale is a whole number. A scale of 5 would
    // otherwise be labelled 2 at the height of 2.5.
    if (i != 1 || scale % 2 == 0)
      s += fmt::format("<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>", kLeft - 6, y + 4,
                       scale * i / 2);
  }
  for (int i = 0; i < days; ++i) {
    const double x = kLeft + slot * i + (slot - bar) / 2;
    // Each bar grows upwards from the base line. A rectangle's y is its upper edge, so the height
    // is subtracted before drawing. With a scale of 50, ten allowed events are 40 high and start
    // at 176; five flagged ones on top are 20 high and start at 156.
    double y = kTop + kHeight;
    const auto& day = grid[static_cast<size_t>(i)];
    for (size_t k = 0; k < kSeries.size(); ++k) {
      if (day[k] == 0) continue;
      const double h = kHeight * static_cast<double>(day[k]) / static_cast<double>(scale);
      y -= h;
      s += fmt::format(
          "<rect class=\"s-{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\"><title>{}: {} "
          "{}</title></rect>",
          kSeries[k].key, x, y, bar, h, labels[static_cast<size_t>(i)], kSeries[k].label, day[k]);
    }
    // Labels every fifth day, counted so that the last one has a label: for 30 days these are
    // positions 4, 9 and so on up to 29. The year is cut off, which leaves month and day.
    if (i % 5 == (days - 1) % 5)
      s += fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{}</text>", x + bar / 2,
                       kTop + kHeight + 16, labels[static_cast<size_t>(i)].substr(5));
  }
  s += fmt::format("<line class=\"axis\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>", kLeft, kTop + kHeight,
                   kLeft + kWidth, kTop + kHeight);
  double lx = kLeft, ly = kTop + kHeight + 34;
  for (const auto& ser : kSeries) {
    // The width of the text is estimated at 6.2 units a character, plus 14 for the square and 18
    // as a gap. An entry that would pass the right edge starts a new row: the first four take 562
    // units, the fifth needs 199.4 more than that and moves down. The height set above has room
    // for two rows.
    const double w = 14 + 6.2 * static_cast<double>(std::string_view(ser.label).size()) + 18;
    if (lx + w > kLeft + kWidth) {
      lx = kLeft;
      ly += 18;
    }
    s += fmt::format("<rect class=\"s-{}\" x=\"{:.1f}\" y=\"{}\" width=\"10\" height=\"10\"/>", ser.key, lx, ly);
    s += fmt::format("<text x=\"{:.1f}\" y=\"{}\">{}</text>", lx + 14, ly + 9, ser.label);
    lx += w;
  }
  s += "</svg>";
  return s;
}

// The plot covers a fixed 30 days, whatever page of the stream is open. The filter form and the
// page links belong to the audit stream alone, and the list of console actions below has neither.
std::string Activity(const Viewer& v, const ActivityView& view) {
  const AuditFilter& f = view.filter;
  std::string b = "<h1>Activity</h1><section class=\"card\"><h2>Decisions per day, last 30 days</h2>" +
                  DecisionPlot(view.days, view.last_day, 30) + "</section>";
  b += "<h2>Audit stream of the fleet</h2><form method=\"get\" action=\"/console/activity\" class=\"filters card\">"
       "<label>Search<input type=\"search\" name=\"q\" value=\"" +
       E(f.text) + "\"></label><label>Device<select name=\"device\">" + DeviceOptions(view.devices, f.device) +
       "</select></label><label>Action<select name=\"action\">" + Option("", "Any", f.action.empty());
  // An action outside this list still works as a filter when it comes in the address, but no entry
  // of the list is then marked.
  for (const char* a : {"allow", "quarantine_reversible", "symlink_escape", "decision_applied",
                        "decision_discarded", "decision_stale"})
    b += Option(a, a, f.action == a);
  b += "</select></label><button type=\"submit\">Search</button></form>";
  if (view.events.empty()) {
    b += "<p class=\"muted\">No event matches.</p>";
  } else {
    b += "<div class=\"wide\"><table id=\"events\"><thead><tr><th>Time</th><th>Device</th><th>Action</th>"
         "<th>Level</th><th>File</th><th>Reason</th><th>Category</th><th>Danger</th></tr></thead><tbody>";
    // The event's own text comes from the device and goes through U; the device id is the server's
    // and only needs escaping.
    for (const auto& e : view.events)
      b += "<tr><td>" + U(e.event.ts) + "</td><td>" + E(e.device_id) + "</td><td>" + U(e.event.action) +
           "</td><td>" + Level(e.event.threat_level) + "</td><td class=\"t-path\">" + U(e.event.path) +
           "</td><td>" + U(e.event.reason) + "</td><td>" + U(e.event.category) + "</td><td class=\"num\">" +
           Danger(e.event.danger) + "</td></tr>";
    b += "</tbody></table></div>";
  }
  // The search text travels as "q", the name of its field in the form, so the older and newer
  // pages show the same search.
  b += Pager("/console/activity", {{"q", f.text}, {"device", f.device}, {"action", f.action}}, f.offset, f.limit,
             view.more);
  b += "<h2>Console actions</h2>";
  if (view.actions.empty()) {
    b += "<p class=\"muted\">None yet.</p>";
  } else {
    b += "<div class=\"wide\"><table id=\"actions\"><thead><tr><th>Time</th><th>User</th><th>Action</th>"
         "<th>Target</th><th>Detail</th></tr></thead><tbody>";
    for (const auto& a : view.actions)
      b += "<tr><td>" + E(When(a.at)) + "</td><td>" + E(a.user) + "</td><td>" + E(a.action) + "</td><td>" +
           U(a.target) + "</td><td>" + U(a.detail) + "</td></tr>";
    b += "</tbody></table></div>";
  }
  return Layout(v, "activity", "Activity", b);
}

// ---- Releases ----

std::string Releases(const Viewer& v, const ReleasesView& view, std::string_view flash, std::string_view error) {
  std::string b = "<h1>Releases</h1>";
  if (v.Admin()) {
    b += "<section class=\"card\"><h2>Publish</h2>";
    if (!view.signing) {
      b += "<p class=\"error\">Publishing signs what devices download: this server has no release signing key "
           "('wyvernmoat-server keys init').</p>";
    } else {
      // The multipart encoding is what makes the browser send the file's contents; with the
      // default one only its name would arrive. One form serves all kinds, and the labels in
      // brackets say which fields belong to which kind.
      b += "<form method=\"post\" action=\"/console/releases\" enctype=\"multipart/form-data\" class=\"stack\">" +
           Hidden("csrf", v.csrf) + "<label>What<select name=\"kind\">" +
           Option("daemon", "Daemon update (executable)", true) + Option("model", "Model", false) +
           Option("config-model", "Configuration model", false) + Option("engine", "Inference engine", false) +
           "</select></label><label>File<input type=\"file\" name=\"file\" required></label>"
           "<div class=\"filters\"><label>Version (updates: v1.2.3)<input type=\"text\" name=\"version\"></label>"
           "<label>Platform<input type=\"text\" name=\"platform\" value=\"linux-amd64\"></label>"
           "<label>Variant (models)<input type=\"text\" name=\"variant\"></label>"
           "<label>Architecture (engines)<input type=\"text\" name=\"arch\" value=\"amd64\"></label>"
           "<label>Only for profile (updates)<select name=\"profile\">" +
           Option("", "every device", true);
      for (const auto& p : view.profiles) b += Option(p.name, p.name, false);
      // Shifting by 20 turns bytes into whole MiB, rounded down: 67108864 is shown as 64.
      b += "</select></label></div><p class=\"muted\">" +
           fmt::format("Files up to {} MiB; larger ones with 'wyvernmoat-server admin models publish FILE'.",
                       view.max_upload >> 20) +
           "</p><button type=\"submit\" class=\"primary\">Publish</button></form>";
    }
    b += "</section>";
  }
  b += "<h2>What the fleet runs</h2>";
  // Groups the ids of active devices by version. The map sorts versions as text, so "v1.10.0"
  // comes before "v1.9.0". A device that has not reported a version is counted under "unknown".
  std::map<std::string, std::vector<std::string>> by_version;
  for (const auto& d : view.devices)
    if (d.status == "active") by_version[d.agent_version.empty() ? "unknown" : d.agent_version].push_back(d.id);
  if (by_version.empty()) {
    b += "<p class=\"muted\">No active device.</p>";
  } else {
    b += "<div class=\"wide\"><table id=\"versions\"><thead><tr><th>Daemon version</th><th>Devices</th>"
         "<th></th></tr></thead><tbody>";
    for (const auto& [ver, ids] : by_version) {
      std::string list;
      // Keeps the row short: with 23 devices the first 20 are named and "and 3 more" follows. The
      // number in the column before it is always the full count.
      for (size_t i = 0; i < ids.size() && i < 20; ++i) list += (i ? ", " : "") + ids[i];
      if (ids.size() > 20) list += fmt::format(" and {} more", ids.size() - 20);
      b += "<tr><td>" + U(ver) + "</td><td class=\"num\">" + std::to_string(ids.size()) + "</td><td>" + E(list) +
           "</td></tr>";
    }
    b += "</tbody></table></div>";
  }
  const ReleaseRecord* model = nullptr;
  const ReleaseRecord* config_model = nullptr;
  // The last entry of each kind wins, so releases must come in oldest first for this to be the
  // newest. The table below relies on the same order. The pointers stay valid because the list is
  // not changed here.
  for (const auto& r : view.releases) {
    if (r.kind == "model") model = &r;
    if (r.kind == "config-model") config_model = &r;
  }
  b += "<p>Devices with a supported engine judge with the newest model: " +
       (model ? E(model->variant) + " <span class=\"muted\">(" + E(model->sha256.substr(0, 12)) + ")</span>"
              : std::string("none published")) +
       (config_model ? "; settings files with " + E(config_model->variant) : std::string()) + ".</p>";
  b += "<h2>Published</h2>";
  if (view.releases.empty()) {
    b += "<p class=\"muted\">Nothing published yet.</p>";
  } else {
    b += "<div class=\"wide\"><table id=\"releases\"><thead><tr><th>Kind</th><th>Version or variant</th>"
         "<th>Platform</th><th>Profile</th><th>Size</th><th>SHA-256</th><th>Published</th></tr></thead><tbody>";
    // Walks the list backwards to put the newest at the top.
    for (auto it = view.releases.rbegin(); it != view.releases.rend(); ++it) {
      const ReleaseRecord& r = *it;
      // Releases without a version, such as models, show their variant instead. The architecture
      // is joined to the platform with a slash only when there is one, and an empty profile means
      // the release is for every device.
      b += "<tr><td>" + E(r.kind) + "</td><td>" + E(r.version.empty() ? r.variant : r.version) + "</td><td>" +
           E(r.platform + (r.arch.empty() ? "" : "/" + r.arch)) + "</td><td>" +
           E(r.profile.empty() ? "every device" : r.profile) + "</td><td class=\"num\">" +
           fmt::format("{:.1f} MiB", static_cast<double>(r.size) / (1 << 20)) + "</td><td><code>" +
           E(r.sha256.substr(0, 16)) + "</code></td><td>" + E(When(r.created_at)) + "</td></tr>";
    }
    b += "</tbody></table></div>";
  }
  return Layout(v, "releases", "Releases", b, flash, error);
}

}  // namespace wm::server::pages
