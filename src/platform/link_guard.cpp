/*
 * Holds back clicks and form submissions that would take a page to another web origin until the
 * native side has answered. The script built here runs in the page, stops such an activation,
 * posts its target address, page address and kind as JSON, and carries it out only when the answer
 * is true. On the native side the message is parsed strictly into a GuardedClick, and the
 * remaining functions compare addresses by origin. The passes are used on both sides: as a JSON
 * object in the script and as a list in the native check, so both must apply the same rule.
 */
#include "platform/link_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "json/reader.h"
#include "platform/platform.h"
#include "runtime/boost_url.h"

namespace tessmerel::platform {
namespace {

// Runs before the page's own scripts; its listeners therefore come first on `window`. So that
// its verdict comes after the page's handlers (a page may prevent a click and route it itself),
// each trusted activation it would stop as it stands moves a second listener to the end of the
// listener list of every node on the event's path; the first of those to run at the last node
// the event reaches (where the page stopped its propagation, or `window`) decides. An activation
// it would leave alone as it stands (a link of the page's own origin) moves it to the end of
// `window`'s list only, which is far cheaper on the engine's side, and is checked again there.
//
// Nothing is done for a click that is not on a link (or a submit that is not a form's), nor for
// one that stays in the page's origin or goes to an origin the guard passes: those go on in the
// page as they would without the guard, and the window's navigation hook judges them as they go.
//
// The world is made afresh for every page, and the first use of each kind of page object in it
// (the wrappers of the nodes and events and their prototypes) costs far more than the guard's own
// work on a click. So the guard uses few kinds (a link's address is read from the link, parsed by
// the engine already, rather than parsed again), and once the page's document is ready it makes,
// at rest, the ones a click on a link will need, so that the user's click does not wait for them.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window !== window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var own = Object.prototype.hasOwnProperty;
  // Origin -> the path (exactly, or below it) whose addresses are still stopped; '' for none.
  var passes = @PASSES@;
  // Only this world sees it: a new set of passes for the page on show.
  window.@UPDATE@ = function (next) { passes = next; };
  var HTML = 'http://www.w3.org/1999/xhtml';
  var SVG = 'http://www.w3.org/2000/svg';
  var XLINK = 'http://www.w3.org/1999/xlink';
  var INTERACTIVE = /^(button|details|embed|iframe|label|select|textarea)$/;
  // The trusted activation under way and its path, until the guard has decided on it.
  var current = null;
  var currentPath = null;
  var userTask = false;

  function parse(text) {
    try { return new URL(text, document.baseURI); } catch (e) { return null; }
  }
  // The page's own origin, and the passed ones but for their held path, stay with the engine.
  // (A protocol ends with its only ':' and a host has no '/': the two equal when their origins,
  // protocol + '//' + host, do, without the texts made.)
  function leftToEngine(url) {
    var protocol = url.protocol, host = url.host;
    if (protocol === location.protocol && host === location.host) return true;
    var origin = protocol + '//' + host;
    if (!own.call(passes, origin)) return false;
    var held = passes[origin], path = pathnameOf(url);
    return held === '' || (path !== held && path.lastIndexOf(held + '/', 0) !== 0);
  }
  function staysInTop(target) {
    var t = String(target === null ? defaultTarget() : target).trim().toLowerCase();
    return t === '' || t === '_self' || t === '_top' || t === '_parent';
  }
  function defaultTarget() {
    var base = document.querySelector('base[target]');
    return base ? base.getAttribute('target') : '';
  }

  // The link a click activates: the first <a> or <area> with an address on the event's path,
  // unless an element before it on the path takes the click, as the engine decides (measured
  // with real clicks in WebKitGTK 2.50, a bare view, no guard). The first element from the
  // click's target up that takes the click keeps it; a link further up is then not followed.
  //
  //   takes a click          a checkbox, a radio button, a file field, a colour field; a submit,
  //                          reset or image button of a form; the summary of its details, unless
  //                          the click is on a control inside the summary; a label with a control
  //                          (even a disabled one), unless the click is on that control: the
  //                          label then clicks its control, and that click, whose path holds the
  //                          links around the control, is decided as any click on the control.
  //   takes a middle click   a checkbox, a radio button, a label with a control (which hands its
  //                          control a click of the primary button).
  //   follows the link       for anything else: text, an image, a plain button (type=button,
  //                          <input type=button>, a submit or reset button without a form, one
  //                          with popovertarget or commandfor), a field (text, search, password,
  //                          number, date and time, range) or a text area, which also take the
  //                          focus or the value, a list (<select>), whose menu also opens,
  //                          editable content, a media element, a second summary, a label
  //                          without a control; a middle click on anything else.
  //   no click at all        a disabled control.
  function linkOn(path, middle) {
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n.nodeType !== 1) continue;
      var name = n.localName, space = n.namespaceURI;
      if (space === HTML && (name === 'input' || name === 'button' || name === 'label' || name === 'summary') &&
          takesClick(n, path, i, middle)) return null;
      var html = space === HTML && (name === 'a' || name === 'area');
      var svg = space === SVG && name === 'a';
      if (!html && !svg) continue;
      var href = n.getAttribute('href');
      if (href === null && svg) href = n.getAttributeNS(XLINK, 'href');
      if (href === null) continue;
      return { node: n, html: html, href: href, target: n.getAttribute('target') };
    }
    return null;
  }

  // Whether the control `n`, at `i` on the click's path, takes the click (see linkOn).
  function takesClick(n, path, i, middle) {
    var name = n.localName, type = n.type;
    if (name === 'label') return labelTakes(n, path, i);
    if (name === 'input' && (type === 'checkbox' || type === 'radio')) return true;
    if (middle) return false;
    if (name === 'summary') return isActiveSummary(n) && !controlBefore(path, i);
    if (name === 'input' && (type === 'file' || type === 'color')) return true;
    return !!n.form && (type === 'submit' || type === 'reset' || (type === 'image' && name === 'input'));
  }

  function labelTakes(label, path, i) {
    var control = label.control;
    if (!control) return false;
    for (var j = 0; j < i; j++) if (path[j] === control) return false;
    return true;
  }

  // The first <summary> child of a <details> opens and closes it.
  function isActiveSummary(summary) {
    var details = summary.parentNode;
    if (!details || details.localName !== 'details' || details.namespaceURI !== HTML) return false;
    for (var c = details.firstElementChild; c; c = c.nextElementSibling)
      if (c.localName === 'summary' && c.namespaceURI === HTML) return c === summary;
    return false;
  }

  // Whether an interactive element comes before `i` on the path (a click on a control inside a
  // summary is the control's; a link there would have been found first).
  function controlBefore(path, i) {
    for (var j = 0; j < i; j++) {
      var n = path[j];
      if (n.nodeType !== 1 || n.namespaceURI !== HTML) continue;
      var name = n.localName;
      if (name === 'input' ? n.type !== 'hidden' : INTERACTIVE.test(name)) return true;
      if ((name === 'audio' || name === 'video') && n.hasAttribute('controls')) return true;
      if ((name === 'img' || name === 'object') && n.hasAttribute('usemap')) return true;
    }
    return false;
  }

  function anyLinkOn(path) {
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n.nodeType === 1 && (n.localName === 'a' || n.localName === 'area')) return true;
    }
    return false;
  }

  // The address of an HTML link as the engine resolved it for the link itself; null when its
  // href is no address. Its protocol and host, all that a link of the page's own origin needs; its
  // path and the whole address are read from the link when asked for (addressOf, pathnameOf),
  // within the same check.
  function linkUrl(n) {
    var protocol = n.protocol;
    if (protocol === ':') return null;
    return { node: n, protocol: protocol, host: n.host };
  }
  function addressOf(url) { return url.node ? url.node.href : url.href; }
  function pathnameOf(url) { return url.node ? url.node.pathname : url.pathname; }

  // `middle`: the click is of the middle button (auxclick).
  function linkAddress(path, middle) {
    var link = linkOn(path, middle);
    if (!link) return null;
    var url = link.html ? linkUrl(link.node) : parse(link.href);
    return url && url.protocol !== 'javascript:' ? { url: url, kind: 'link', target: link.target } : null;
  }

  // The address a form sent by the user would load: the submitter's formaction, formmethod and
  // formtarget win over the form's own; GET puts the fields in the query.
  function formAddress(e) {
    var form = e.target;
    if (!userTask || !(form instanceof HTMLFormElement)) return null;
    var submitter = e.submitter || null;
    function attr(own, override) {
      if (submitter && submitter.hasAttribute(override)) return submitter.getAttribute(override);
      return form.getAttribute(own);
    }
    var method = String(attr('method', 'formmethod') || 'get').trim().toLowerCase();
    if (method === 'dialog' || !staysInTop(attr('target', 'formtarget'))) return null;
    var action = attr('action', 'formaction');
    var url = parse(action === null || action === '' ? document.URL : action);
    if (!url || url.protocol === 'javascript:') return null;
    if (method === 'post') return { url: url, kind: 'post' };
    var data;
    try { data = new FormData(form, submitter); } catch (err) { data = new FormData(form); }
    var query = new URLSearchParams();
    data.forEach(function (value, key) { query.append(key, typeof value === 'string' ? value : value.name); });
    url.search = '?' + query.toString();
    return { url: url, kind: 'form' };
  }

  // A link, or a form sent with GET, loads the address it was posted as (`to`). A form sent with
  // POST is sent again without a second submit event (the page's handlers saw the first one), with
  // what its submitter adds to it for that one sending.
  function carryOut(e, found, to) {
    if (found.kind !== 'post') return location.assign(to);
    var form = e.target, submitter = e.submitter || null, undo = [];
    function set(name, value) {
      var old = form.getAttribute(name);
      form.setAttribute(name, value);
      undo.push(function () { if (old === null) form.removeAttribute(name); else form.setAttribute(name, old); });
    }
    if (submitter) {
      ['action', 'method', 'enctype', 'target'].forEach(function (name) {
        if (submitter.hasAttribute('form' + name)) set(name, submitter.getAttribute('form' + name));
      });
      if (submitter.name) {
        var field = document.createElement('input');
        field.type = 'hidden';
        field.name = submitter.name;
        field.value = submitter.value;
        form.appendChild(field);
        undo.push(function () { field.remove(); });
      }
    }
    try { HTMLFormElement.prototype.submit.call(form); } finally { undo.forEach(function (f) { f(); }); }
  }

  function decide(e) {
    if (e.defaultPrevented) return;
    var found = e.type === 'submit' ? formAddress(e) : linkAddress(currentPath, e.type === 'auxclick');
    if (!found || leftToEngine(found.url)) return;
    if (found.kind === 'link' && !staysInTop(found.target)) return;
    e.preventDefault();
    var to = addressOf(found.url);
    var message = JSON.stringify({ to: to, page: location.href, kind: found.kind });
    post(message).then(function (go) { if (go === true) carryOut(e, found, to); }, function () {});
  }

  function late(e) {
    if (e !== current) return;
    if (!e.cancelBubble && e.currentTarget !== window) return;
    current = null;
    decide(e);
    currentPath = null;
  }

  function endUserTask() { userTask = false; }
  function markUserTask() {
    if (userTask) return;
    userTask = true;
    setTimeout(endUserTask, 0);
  }

  // Moves the late listener to the end of the listener lists of `nodes`.
  function armLate(type, nodes) {
    for (var i = 0; i < nodes.length; i++) {
      nodes[i].removeEventListener(type, late);
      nodes[i].addEventListener(type, late);
    }
  }

  function first(e) {
    if (!e.isTrusted) return;
    if (e.type === 'keydown') {
      if (e.key === 'Enter') markUserTask();
      return;
    }
    if (e.type === 'click' && e.button !== 0) return;
    if (e.type === 'auxclick' && e.button !== 1) return;
    if (e.type === 'click') markUserTask();
    var path = e.composedPath();
    // A click with no link on its way needs nothing more.
    if (e.type !== 'submit' && !anyLinkOn(path)) return;
    current = e;
    currentPath = path;
    // The check waits for the page's handlers, which may prevent the activation or change the
    // link's address. A link the guard would stop as it stands, and a form, are checked where the
    // event ends (the node where the page stopped its propagation, or the window); a link it
    // leaves to the engine as it stands (the common case: a link of the page's own origin) only
    // if the event reaches the window. A page that points such a link elsewhere as it is clicked
    // and stops the event on its way navigates on its own, and that navigation is judged as it
    // goes, as any other of the page's own.
    if (e.type !== 'submit') {
      var link = linkAddress(path, e.type === 'auxclick');
      if (!link || leftToEngine(link.url) || !staysInTop(link.target)) return armLate(e.type, [window]);
    }
    armLate(e.type, path);
  }

  // What a click on a link uses, made at rest: the nodes every path ends with, a link, the
  // events and the page's location.
  function prepare() {
    var link = document.createElementNS(HTML, 'a');
    link.href = location.href;
    var path = [link, document.body, document.documentElement, document, window].filter(function (n) { return n; });
    anyLinkOn(path);
    var found = linkAddress(path, false);
    if (found) leftToEngine(found.url);
    [MouseEvent, window.PointerEvent, KeyboardEvent].forEach(function (E) { if (typeof E === 'function') new E('click').composedPath(); });
    // The engine compiles a function when it is first called, in every new world again: the
    // listeners and what they call on a click are called here once, to no effect (the late
    // listener goes on the window and off it again, as a click of the page's origin moves it).
    first({ isTrusted: false });
    late({});
    decide({ defaultPrevented: true });
    armLate('click', [window]);
    window.removeEventListener('click', late);
    if (!userTask) endUserTask();
    staysInTop('');
  }

  ['click', 'auxclick', 'submit', 'keydown'].forEach(function (type) { window.addEventListener(type, first, true); });
  document.addEventListener('DOMContentLoaded', function () { setTimeout(prepare, 0); }, { once: true });
})();
)JS";

// Turns the script's word for an activation into the enum. The words must stay the same as the
// `kind` values set in linkAddress and formAddress of the script, and the match is exact, with
// case. Any other text gives nullopt, which makes read_guarded_click refuse the whole message.
std::optional<GuardedKind> kind_of(std::string_view text) {
  if (text == "link") return GuardedKind::Link;
  // A form sent with GET: the script has already put the fields into the query of the posted
  // address, so loading that address is enough to carry it out.
  if (text == "form") return GuardedKind::Form;
  // A form sent with POST: the message carries only the action address, not the fields. The page
  // keeps the form and submits it again itself once the answer is true.
  if (text == "post") return GuardedKind::PostedForm;
  return std::nullopt;
}

}  // namespace

namespace {

// The name of the function that the script defines on `window` and that link_guard_update calls.
// Both take it from here, so they cannot drift apart. It is written after a dot in the script, so
// it has to be a valid JavaScript identifier.
constexpr std::string_view kUpdateName = "tessmerelLinkGuardPasses";

// The passes as the script reads them: a JSON object of origin -> held path (a JSON text is a
// script expression as it stands).
std::string passes_json(const std::vector<GuardPass>& passes) {
  // Starting from an object makes an empty list come out as an empty object. The script calls
  // hasOwnProperty on this value for addresses outside the page's origin, and that call would
  // throw on null.
  Json map = Json::object();
  // An empty held path is kept as an empty string and not left out: the script reads a missing
  // origin as not passed, but an empty string as passed with nothing held.
  for (const auto& p : passes) map[p.origin] = p.held_path;
  return map.dump();
}

// Replaces the first occurrence of a placeholder and no other, so a placeholder must stand in the
// script exactly once. It must also be there: with no match, find returns npos and replace throws
// std::out_of_range.
void put(std::string& s, std::string_view placeholder, std::string_view value) {
  s.replace(s.find(placeholder), placeholder.size(), value);
}

}  // namespace

// Fills a fresh copy of the template, so calls do not affect each other. The passes are fixed in
// the text at this moment; a page that already runs the script learns of later changes only
// through link_guard_update. The resulting script does nothing in a subframe, or where the message
// handler is not registered, because it returns before adding its listeners.
std::string link_guard_script(const std::vector<GuardPass>& passes) {
  std::string s(kScript);
  // The handler's name follows a dot in the script, as the update name does, so it too must be a
  // valid JavaScript identifier.
  put(s, "@HANDLER@", kLinkGuardHandler);
  // The JSON goes in without quotes, so the script gets an object straight away and has no text to
  // parse.
  put(s, "@PASSES@", passes_json(passes));
  put(s, "@UPDATE@", kUpdateName);
  return s;
}

// Builds the script that gives a loaded page new passes. The new set replaces the old one as a
// whole, so the caller must give every pass that is still to hold, not just the added ones. It has
// to run in the same script world as the guard, since the function is defined on that world's
// `window`.
std::string link_guard_update(const std::vector<GuardPass>& passes) {
  // The test before the call skips pages where the guard did not install itself. The closing
  // `true` gives the script the same plain result whether or not the function was there. The JSON
  // is an argument and not part of the format string, so its braces are not taken for fmt fields.
  return fmt::format("window.{} && window.{}({}); true", kUpdateName, kUpdateName, passes_json(passes));
}

// Reads the message that the script's decide posts. The form is strict: one object with the text
// fields `to`, `page` and `kind`, each given once, in any order, and nothing else. A field added
// to the script's message must be added here too, or every message is refused. The addresses are
// not checked here beyond being present; judging them is left to the functions below.
Result<GuardedClick> read_guarded_click(std::string_view text) {
  auto doc = json::parse_value(text, json::Offsets::Exact);
  if (!doc) return fail(fmt::format("not JSON: {}", json::with_position(text, doc.error())));
  const json::Value root = doc->root();
  if (!root.is_object()) return fail("not an object");
  // Unset optionals tell a field that was not given from one given as an empty text. They hold
  // views, which are copied into strings only in the return statement, while `doc` is still alive.
  std::optional<std::string_view> to, page, kind;
  for (json::Member m : root.members()) {
    // Picks the variable the key belongs to, so that the checks below are written once for all
    // three fields. A null slot means the key is unknown.
    std::optional<std::string_view>* slot = m.key == "to" ? &to : m.key == "page" ? &page : m.key == "kind" ? &kind : nullptr;
    if (!slot) return fail(fmt::format("an unknown field `{}`", m.key));
    // Without this check a second `to` would silently replace the first one.
    if (*slot) return fail(fmt::format("a repeated field `{}`", m.key));
    if (!m.value.is_string()) return fail(fmt::format("`{}` is not a text", m.key));
    *slot = m.value.text();
  }
  // An empty `to` counts as missing, as there would be nothing to load. An empty `page` gets
  // through here, but is_page_on_show answers false for it.
  if (!to || to->empty() || !page) return fail("`to` or `page` is missing");
  // A missing kind and an unknown one both end up as nullopt and share the error below.
  const auto k = kind ? kind_of(*kind) : std::nullopt;
  if (!k) return fail("`kind` is not link, form or post");
  return GuardedClick{std::string(*to), std::string(*page), *k};
}

namespace {

// Scheme, host and port of an address in a form that can be compared field by field. The
// comparison is exact, so the fields must be normalised first, as origin_of does. A port of -1
// means that the address names none and its scheme has no default known here.
struct Origin {
  std::string scheme, host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// The origin of an address read as the navigation policy reads it (runtime::parse_web_address):
// scheme and host in lower case, the host's escapes kept, the port or the scheme's default.
std::optional<Origin> origin_of(const boost::urls::url_view_base& u) {
  // An address without a host, such as a data: or about: address, has no origin to compare.
  // Callers must treat nullopt as no match: two empty optionals are equal, yet they do not mean
  // the same site.
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // Changes only the ASCII letters, without regard to the locale: 'A' is 65 and becomes 97, 'a'.
  // Bytes outside A to Z stay as they are. The hex digits of escapes kept in the host are lowered
  // too, so %2D and %2d compare equal.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  };
  // The port is settled below. One written out wins; an empty one, even after a colon, takes the
  // scheme's default. So http with port 80 written out and http with no port both end as 80 and
  // compare equal, while https with port 80 differs from both in its scheme.
  Origin o{lower(u.scheme()), lower(u.encoded_host()), -1};
  // parse_web_address let through only ports of 0 to 65535.
  if (!u.port().empty()) o.port = u.port_number();
  else o.port = o.scheme == "http" ? 80 : o.scheme == "https" ? 443 : -1;
  return o;
}

// Gives nullopt both for a text that does not parse and for an address without a host, so callers
// need only one test for either case.
std::optional<Origin> origin_of(std::string_view text) {
  const auto u = runtime::parse_web_address(text);
  return u ? origin_of(*u) : std::nullopt;
}

}  // namespace

// The native counterpart of the script's leftToEngine: true when a move from `page` to `to` needs
// no question. That holds within one origin, or for a passed origin outside its held path. The two
// must give the same answer for the same passes, so a change to the rule belongs in both places.
bool link_guard_leaves(const std::vector<GuardPass>& passes, std::string_view page, std::string_view to) {
  const auto a = origin_of(page);
  // The parsed target is kept, and not only its origin, because its path is needed for the held
  // path below.
  const auto target = runtime::parse_web_address(to);
  const auto b = target ? origin_of(*target) : std::nullopt;
  // This must come before the comparison: if neither address had an origin, both optionals would
  // be empty and so equal, and the move would be let through.
  if (!b) return false;
  // A page without an origin cannot match here, but its target can still be let through by a pass.
  if (a == b) return true;
  // The origin text must be spelled as the script spells it, where the engine's `host` leaves out
  // a scheme's default port. So https with 443 is written without a port, while http with 443
  // keeps `:443`.
  const bool default_port = (b->scheme == "http" && b->port == 80) || (b->scheme == "https" && b->port == 443);
  const std::string origin =
      default_port || b->port < 0 ? fmt::format("{}://{}", b->scheme, b->host) : fmt::format("{}://{}:{}", b->scheme, b->host, b->port);
  // The match is on the exact text, so a pass must give its origin in lower case, without a
  // default port and without a slash at the end. The first matching entry decides.
  const auto pass = std::find_if(passes.begin(), passes.end(), [&](const GuardPass& p) { return p.origin == origin; });
  if (pass == passes.end()) return false;
  // An empty held path passes the whole origin. It needs its own line: in the test at the end it
  // would become the prefix "/", which every path starts with, and nothing would pass.
  if (pass->held_path.empty()) return true;
  // The engine reports the path of a web address without one as "/", so the same is done here to
  // compare like with like.
  const std::string path = target->encoded_path().empty() ? "/" : std::string(target->encoded_path());
  // The held path covers itself and what lies below it. With `/app` held, `/app` and `/app/x` give
  // false, while `/apple` gives true, because the prefix compared is `/app/` with its slash.
  return path != pass->held_path && !path.starts_with(pass->held_path + "/");
}

// Compares scheme, host and port after normalising them; path, query and fragment play no part.
bool is_same_web_origin(std::string_view a, std::string_view b) {
  const auto x = origin_of(a);
  // Testing `x` first keeps two addresses without an origin from counting as the same. If only `b`
  // has none, the comparison with an empty optional is false.
  return x && x == origin_of(b);
}

// Tells whether the page named in a message can be the one now shown, so that an answer is not
// applied to a page that has since been replaced by one of another origin.
bool is_page_on_show(std::string_view page, std::string_view on_show) {
  const auto a = origin_of(page);
  const auto b = origin_of(on_show);
  // With two web addresses the origin is enough, so a page whose path or fragment differs from the
  // one on show still counts as the same.
  if (a && b) return a == b;
  // Without an origin on either side only the identical, non-empty text counts. If just one of the
  // two has an origin, the answer is false.
  return !a && !b && !page.empty() && page == on_show;
}

}  // namespace tessmerel::platform
