/*
 * Holds the web console's style sheet and script as raw string literals, so both are part of the
 * server binary and no file has to be found at run time. The two strings never refer to each
 * other; they meet in the console's pages, through class names, element ids and data attributes
 * that must be spelled the same on both sides. Everything between the raw string delimiters goes
 * out as written, including CSS and JavaScript comments, so notes for maintainers belong above the
 * literals. The extern declarations in the header give these constants external linkage, which a
 * namespace-scope const would not have by itself.
 */
#include "server/assets.h"

namespace wm::server::assets {

// Shared colours are custom properties on :root, so changing --accent recolours links and primary
// buttons together, while the plot series carry their own fixed colours. Paths, hashes and diffs
// can be long unbroken strings: overflow-wrap: anywhere lets them break, and min-width: 0 with
// minmax(0, 1fr) lets grid columns shrink below their content instead of widening the page. The
// case grid has two equal columns and drops to one at 900px or narrower. In pre.diff each direct
// child span is one block line, and its min-height of 1.5em, equal to the line height, keeps an
// empty line visible.
const std::string_view kStyle = R"CSS(:root {
  --fg: #1d2430; --muted: #5b6575; --line: #d8dde5; --bg: #f6f7f9; --card: #fff;
  --accent: #1f5fbf; --add: #e6f4ea; --add-fg: #14532d; --del: #fdecea; --del-fg: #7f1d1d;
  --warn: #b45309; --bad: #b91c1c; --ok: #15803d;
}
* { box-sizing: border-box; }
html, body { margin: 0; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--fg);
  background: var(--bg); }
header.top { display: flex; flex-wrap: wrap; align-items: center; gap: 4px 24px; padding: 10px 24px;
  background: #17202e; color: #fff; }
header.top .brand { font-weight: 700; letter-spacing: .02em; }
header.top nav { display: flex; flex-wrap: wrap; gap: 4px; flex: 1; }
header.top nav a { color: #cdd6e4; text-decoration: none; padding: 4px 10px; border-radius: 4px; }
header.top nav a[aria-current="page"], header.top nav a:hover { background: #2b3a52; color: #fff; }
header.top form { display: flex; align-items: center; gap: 10px; margin: 0; }
header.top .who { color: #cdd6e4; }
main { max-width: 1280px; margin: 0 auto; padding: 16px 24px 48px; }
h1 { font-size: 22px; margin: 8px 0 16px; overflow-wrap: anywhere; }
h2 { font-size: 17px; margin: 24px 0 8px; }
a { color: var(--accent); }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 12px 16px;
  margin: 0 0 16px; min-width: 0; }
.muted { color: var(--muted); }
.flash { background: #eef5ff; border: 1px solid #bcd3f5; border-radius: 6px; padding: 8px 12px;
  margin-bottom: 16px; }
.error { background: var(--del); border: 1px solid #f3b8b2; border-radius: 6px; padding: 8px 12px;
  margin-bottom: 16px; color: var(--del-fg); }
.secret { background: #fff8e6; border: 1px solid #f0d48a; border-radius: 6px; padding: 8px 12px; }
table { border-collapse: collapse; width: 100%; background: var(--card); table-layout: auto; }
th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: 13px; color: var(--muted); font-weight: 600; white-space: nowrap; }
td { overflow-wrap: anywhere; word-break: break-word; }
td.num { text-align: right; white-space: nowrap; }
.wide { overflow-x: auto; }
.t-path { max-width: 40ch; }
.state-open { color: var(--warn); font-weight: 600; }
.lvl-high { color: var(--bad); font-weight: 600; }
.lvl-medium { color: var(--warn); }
.status-revoked, .status-uninstalled { color: var(--bad); }
form.filters, form.inline { display: flex; flex-wrap: wrap; gap: 8px; align-items: end; margin: 0; }
form.stack { display: grid; gap: 8px; max-width: 640px; }
label { display: grid; gap: 2px; font-size: 13px; color: var(--muted); }
input, select, textarea, button { font: inherit; }
input[type=text], input[type=password], input[type=number], select, textarea { padding: 5px 8px;
  border: 1px solid #b9c1cd; border-radius: 4px; background: #fff; color: var(--fg); min-width: 0; }
textarea { width: 100%; min-height: 5em; }
button { padding: 6px 14px; border-radius: 4px; border: 1px solid #8593a8; background: #fff;
  color: var(--fg); cursor: pointer; }
button.primary { background: var(--accent); border-color: var(--accent); color: #fff; }
button.danger { background: var(--bad); border-color: var(--bad); color: #fff; }
button.allow { background: var(--ok); border-color: var(--ok); color: #fff; }
.decide { display: flex; flex-wrap: wrap; gap: 12px; align-items: center; }
.decide form { margin: 0; }
.decide button { font-size: 16px; padding: 8px 18px; }
dl.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 4px 16px; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; overflow-wrap: anywhere; min-width: 0; }
.case-grid { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 16px; }
@media (max-width: 900px) { .case-grid { grid-template-columns: minmax(0, 1fr); } }
.text { white-space: pre-wrap; overflow-wrap: anywhere; max-height: 24em; overflow: auto; margin: 0;
  font: 14px/1.45 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
ul.tags { list-style: none; padding: 0; margin: 0; display: flex; flex-wrap: wrap; gap: 6px; }
ul.tags li { background: #eef1f6; border: 1px solid var(--line); border-radius: 4px; padding: 1px 8px;
  overflow-wrap: anywhere; max-width: 100%; }
ul.plain { margin: 0; padding-left: 18px; }
ul.plain li { overflow-wrap: anywhere; }
pre.diff { margin: 0; max-height: 70vh; overflow: auto; background: #fbfcfd; border: 1px solid var(--line);
  border-radius: 4px; font: 13px/1.5 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
  white-space: pre-wrap; overflow-wrap: anywhere; tab-size: 4; contain: content; }
pre.diff > span { display: block; min-height: 1.5em; padding: 0 8px; }
pre.diff .a { background: var(--add); color: var(--add-fg); }
pre.diff .r { background: var(--del); color: var(--del-fg); }
.hid { background: #fde68a; color: #713f12; border-radius: 3px; padding: 0 2px; font-size: 85%;
  font-family: ui-monospace, monospace; white-space: normal; }
.legend-add { background: var(--add); color: var(--add-fg); padding: 0 6px; border-radius: 3px; }
.legend-del { background: var(--del); color: var(--del-fg); padding: 0 6px; border-radius: 3px; }
.pager { display: flex; gap: 16px; margin-top: 8px; }
.login { max-width: 380px; margin: 10vh auto; }
svg.plot { width: 100%; max-width: 820px; height: auto; display: block; }
svg.plot .axis { stroke: #9aa4b2; stroke-width: 1; }
svg.plot .grid { stroke: #e3e7ed; stroke-width: 1; }
svg.plot text { font: 11px system-ui, sans-serif; fill: #5b6575; }
svg.plot .s-allowed { fill: #60a5fa; }
svg.plot .s-reverted { fill: #dc2626; }
svg.plot .s-flagged { fill: #f59e0b; }
svg.plot .s-escape { fill: #7c3aed; }
svg.plot .s-resolved { fill: #10b981; }
svg.plot .s-other { fill: #94a3b8; }
)CSS";

// The poller serves the first element with data-state-url and also needs an element with id
// outcome. It asks after 1 second, then 2 seconds after an answer without an outcome; an HTTP
// error status counts as such an answer. A failed request or unreadable JSON waits 5 seconds. It
// gives up after 900 requests, about 30 minutes at the 2-second pace (900 x 2 = 1800 seconds). The
// answer's outcomeText is set through textContent, so markup in it would show as plain characters.
// Once an outcome arrives no further timer is set. Cancelling a data-confirm question stops that
// form's submit.
const std::string_view kScript = R"JS('use strict';
// The console's only script. It writes text, never markup.
(function () {
  // A decided case shows the device's outcome as soon as the device reports it.
  var box = document.querySelector('[data-state-url]');
  if (box) {
    var url = box.getAttribute('data-state-url');
    var tries = 0;
    var ask = function () {
      if (++tries > 900) return;
      fetch(url, { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (s) {
          if (s && s.outcome) {
            var out = document.getElementById('outcome');
            out.textContent = s.outcomeText;
            out.setAttribute('data-outcome', s.outcome);
            box.removeAttribute('data-state-url');
            return;
          }
          setTimeout(ask, 2000);
        }, function () { setTimeout(ask, 5000); });
    };
    setTimeout(ask, 1000);
  }
  // Actions that cannot be taken back ask first.
  document.querySelectorAll('form[data-confirm]').forEach(function (f) {
    f.addEventListener('submit', function (e) {
      if (!window.confirm(f.getAttribute('data-confirm'))) e.preventDefault();
    });
  });
})();
)JS";

}  // namespace wm::server::assets
