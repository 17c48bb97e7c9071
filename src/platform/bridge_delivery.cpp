// The scripts that hand a pushed event to the page: whole, or as the pieces that changed
// since the delivery the page holds (see delivery_pieces.h), with what the bridge keeps of
// the last delivery per window and event.
#include <cstdint>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "json/escape.h"
#include "platform/bridge.h"
#include "platform/delivery_pieces.h"

namespace tessmerel::platform {

namespace {

// The start of a delivery's detail, up to its payload: {"event":…,"ids":[…],"payload":
std::string detail_head(std::string_view event, const std::vector<std::uint64_t>& ids) {
  std::string head = "{\"event\":";
  json::append_quoted(head, event);
  head += ",\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) head += ',';
    head += std::to_string(ids[i]);
  }
  head += "],\"payload\":";
  return head;
}

void append_js_literal(std::string& out, std::string_view text) {
  out += '\'';
  json::append_single_quoted_js_body(out, text);
  out += '\'';
}

// The script of a delivery in pieces. In the isolated world, where the page's scripts cannot
// reach, a map keeps per event the pieces of the last payload taken and its number. The steps
// `d` are literal pieces and (start, count) runs of the pieces kept; a change (base b > 0) is
// made only from the pieces of delivery b. The pieces kept are dropped first, so a delivery
// that fails half-way leaves nothing behind to build on.
void append_pieces_script(std::string& out, std::string_view event, std::uint64_t base, std::uint64_t seq,
                          std::string_view head, const std::function<void(std::string&)>& write_steps) {
  fmt::format_to(std::back_inserter(out),
                 "(function(){{if(location.protocol!=='{}:'||location.host!=='shell')return false;"
                 "var k='{}',b={},n={},h=",
                 kShellScheme, event, base, seq);
  append_js_literal(out, head);
  out += ",d=[";
  write_steps(out);
  fmt::format_to(std::back_inserter(out),
                 "];var m=window.__tessmerelDelivered||(window.__tessmerelDelivered=new Map()),o=m.get(k),p=[],i,j,x,c;"
                 "m.delete(k);if(b!==0&&(!o||o.seq!==b))return false;"
                 "for(i=0;i<d.length;i++){{x=d[i];if(typeof x==='string'){{p.push(x);continue;}}c=d[++i];"
                 "if(!(x>=0&&c>0&&x+c<=o.pieces.length))return false;for(j=x;j<x+c;j++)p.push(o.pieces[j]);}}"
                 "m.set(k,{{seq:n,pieces:p}});"
                 "window.dispatchEvent(new CustomEvent('{}',{{detail:h+p.join('')+'}}'}}));return true;}})()",
                 kBridgeEventName);
}

// The script of a whole payload in its pieces (cut at `ends`): the page keeps them as delivery
// `seq`, for the changes after it.
void append_whole_script(std::string& out, std::string_view event, std::uint64_t seq, std::string_view head,
                         std::string_view payload, const std::vector<std::uint32_t>& ends) {
  out.reserve(out.size() + payload.size() + payload.size() / 32 + ends.size() * 3 + head.size() + 1024);
  append_pieces_script(out, event, 0, seq, head, [&](std::string& o) {
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (i) o += ',';
      append_js_literal(o, piece_of(payload, ends, i));
    }
  });
}

}  // namespace

void Bridge::append_delivery_script(std::string& out, std::string_view event, std::string_view payload_json,
                                    const std::vector<std::uint64_t>& ids) {
  // The detail is the JSON text {"event":…,"ids":[…],"payload":…}, written straight into the
  // script as one single-quoted string literal: the payload's text is copied in long runs
  // (only `'`, `\`, `<` and line separators in it are escaped) and never parsed here.
  const std::string head = detail_head(event, ids);
  out.reserve(out.size() + payload_json.size() + payload_json.size() / 32 + head.size() + 256);
  fmt::format_to(std::back_inserter(out),
                 "(function(){{if(location.protocol!=='{}:'||location.host!=='shell')return false;"
                 "window.dispatchEvent(new CustomEvent('{}',{{detail:'",
                 kShellScheme, kBridgeEventName);
  json::append_single_quoted_js_body(out, head);
  json::append_single_quoted_js_body(out, payload_json);
  out += "}'}));return true;})()";
}

Bridge::EventDelivery Bridge::append_event_delivery(std::string& out, std::string_view label, std::string_view event,
                                                    std::string_view payload_json,
                                                    const std::vector<std::uint64_t>& ids) {
  auto view = views_.find(label);
  if (view == views_.end() || payload_json.size() < kWholeBelow || payload_json.size() > UINT32_MAX ||
      !is_valid_event_name(event)) {
    if (view != views_.end())
      if (auto held = view->second.delivered.find(event); held != view->second.delivered.end())
        view->second.delivered.erase(held);
    append_delivery_script(out, event, payload_json, ids);
    return {};
  }
  auto held = view->second.delivered.find(event);
  if (held == view->second.delivered.end()) held = view->second.delivered.emplace(std::string(event), Delivered{}).first;
  Delivered& last = held->second;
  std::vector<std::uint32_t> ends = cut_pieces(payload_json);
  const std::uint64_t seq = next_delivery_++;
  const std::string head = detail_head(event, ids);
  out.reserve(out.size() + payload_json.size() / 8 + head.size() + 1024);
  bool change = false;
  if (last.seq != 0) {
    const std::vector<PieceStep> steps = piece_change(last.text, last.ends, payload_json, ends);
    // A change that carries most of the text anyway goes whole: the page then keeps no
    // pieces it would never use again.
    change = literal_bytes(steps) < payload_json.size() / 2;
    if (change)
      append_pieces_script(out, event, last.seq, seq, head, [&steps](std::string& o) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          if (i) o += ',';
          if (steps[i].count == 0) append_js_literal(o, steps[i].literal);
          else fmt::format_to(std::back_inserter(o), "{},{}", steps[i].start, steps[i].count);
        }
      });
  }
  if (!change) append_whole_script(out, event, seq, head, payload_json, ends);
  last.text.assign(payload_json);
  last.ends = std::move(ends);
  last.seq = seq;
  return {seq, change};
}

Bridge::EventDelivery Bridge::append_refused_delivery(std::string& out, std::string_view label,
                                                      std::string_view event, const EventDelivery& refused,
                                                      const std::vector<std::uint64_t>& ids) {
  if (refused.seq == 0) return {};
  auto view = views_.find(label);
  if (view == views_.end()) return {};
  auto held = view->second.delivered.find(event);
  if (held == view->second.delivered.end() || held->second.seq != refused.seq) return {};
  if (!refused.change || ids.empty()) {
    view->second.delivered.erase(held);
    return {};
  }
  // The last delivery's payload, whole, under a new number.
  Delivered& last = held->second;
  last.seq = next_delivery_++;
  append_whole_script(out, event, last.seq, detail_head(event, ids), last.text, last.ends);
  return {last.seq, false};
}

void Bridge::forget_deliveries(std::string_view label) {
  if (auto it = views_.find(label); it != views_.end()) it->second.delivered.clear();
}

}  // namespace tessmerel::platform
