// Cutting a payload into pieces and the change from one payload's pieces to the next's: the
// change, applied to the old pieces as the page applies it, gives exactly the new text, and
// it carries little more than what changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/permissions.h"
#include "platform/bridge.h"
#include "platform/delivery_pieces.h"
#include "platform/headless/delivery_detail.h"

using namespace tessmerel::platform;

namespace {

std::string row(int i, std::string_view state = "running") {
  return fmt::format(R"({{"id":"agent-{:08x}","label":"Planner for the release {}","about":"web-app/feature-login",)"
                     R"("startedAt":"2026-12-14T05:00:00.000Z","state":"{}","hold":{{"kind":"none"}}}})",
                     static_cast<unsigned>(i * 2654435761u), i, state);
}

// An agents page state: `order` gives the rows by number, `changed` those whose state is
// "stopped", and `error` the error line.
std::string agents(const std::vector<int>& order, const std::vector<int>& changed = {}, std::string_view error = "") {
  std::string out = R"({"view":{"kind":"agents","error":")";
  out += error;
  out += R"(","rows":[)";
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k) out += ',';
    out += row(order[k], std::find(changed.begin(), changed.end(), order[k]) != changed.end() ? "stopped after a long while" : "running");
  }
  out += "]}}";
  return out;
}

std::vector<int> numbers(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The page's part, as its script does it: runs of the old pieces and literal new ones, joined.
std::string apply(std::string_view before, const std::vector<std::uint32_t>& before_ends,
                  const std::vector<PieceStep>& steps) {
  std::string out;
  for (const PieceStep& s : steps) {
    if (s.count == 0) {
      out += s.literal;
      continue;
    }
    EXPECT_LE(std::size_t{s.start} + s.count, before_ends.size());
    for (std::uint32_t i = s.start; i < s.start + s.count && i < before_ends.size(); ++i)
      out += piece_of(before, before_ends, i);
  }
  return out;
}

void expect_sound_cuts(std::string_view text, const std::vector<std::uint32_t>& ends) {
  std::string again;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::string_view piece = piece_of(text, ends, i);
    EXPECT_FALSE(piece.empty()) << "piece " << i;
    EXPECT_LE(piece.size(), kPieceMaxBytes) << "piece " << i;
    // Whole characters only: a piece never starts with a byte that continues one.
    if (!piece.empty()) {
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << "piece " << i;
    }
    again += piece;
  }
  EXPECT_EQ(again, text);
}

std::string long_text_without_rows() {
  // No `},` at all, with characters of two, three and four bytes where cuts would fall.
  std::string s = R"({"log":")";
  for (int i = 0; s.size() < 5 * kPieceMaxBytes; ++i) s += i % 3 == 0 ? "é€😀" : i % 3 == 1 ? "ab€" : "x😀";
  return s + "\"}";
}

}  // namespace

TEST(DeliveryPieces, ChangeAppliedToTheOldPiecesGivesTheNewText) {
  const auto all = numbers(0, 3000);
  const std::string base = agents(all);
  const std::string strings_with_marks = R"({"rows":[{"a":"},},},"},{"b":"{},"},{"c":"},"}]})";
  const std::string long_one = long_text_without_rows();
  constexpr std::size_t kAny = std::string::npos;
  struct Case {
    const char* name;
    std::string before;
    std::string now;
    std::size_t most_literal;  // what the change may carry beyond runs of old pieces
  };
  const Case cases[] = {
      {"unchanged", base, base, 0},
      {"one row changed", base, agents(all, {1500}), 3 * kPieceMaxBytes},
      {"one row and the error line", base, agents(all, {1500}, "the service stopped"), 6 * kPieceMaxBytes},
      {"two far apart places", base, agents(all, {3, 2990}), 6 * kPieceMaxBytes},
      {"rows inserted", base, agents(joined(joined(numbers(0, 1200), numbers(5000, 5010)), numbers(1200, 3000))),
       4 * kPieceMaxBytes},
      {"rows removed", base, agents(joined(numbers(0, 700), numbers(720, 3000))), 3 * kPieceMaxBytes},
      {"rows reordered", base, agents(joined(numbers(1500, 3000), numbers(0, 1500))), 6 * kPieceMaxBytes},
      {"all new", base, agents(numbers(10000, 13000)), kAny},
      {"from empty", "", base, kAny},
      {"to empty", base, "", 0},
      {"both empty", "", "", 0},
      {"`},` inside strings", strings_with_marks, R"({"rows":[{"a":"},},"},{"b":"{},"},{"c":"},"}]})", kAny},
      {"a stretch longer than a piece", long_one, long_one + " ", kAny},
      {"a stretch longer than a piece, changed in the middle", long_one,
       long_one.substr(0, 9000) + "changed" + long_one.substr(9000), kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before_ends = cut_pieces(c.before);
    const auto now_ends = cut_pieces(c.now);
    expect_sound_cuts(c.before, before_ends);
    expect_sound_cuts(c.now, now_ends);
    const auto steps = piece_change(c.before, before_ends, c.now, now_ends);
    EXPECT_EQ(apply(c.before, before_ends, steps), c.now);
    if (c.most_literal != kAny) {
      EXPECT_LE(literal_bytes(steps), c.most_literal);
    }
    // Every piece of the new text is one step's worth: runs and literals add up to them.
    std::size_t pieces = 0;
    for (const PieceStep& s : steps) pieces += s.count == 0 ? 1 : s.count;
    EXPECT_EQ(pieces, now_ends.size());
  }
}

TEST(DeliveryPieces, RowsCutTheSameWayWhereverTheyStand) {
  // Pieces follow the rows' text, not their offsets: after rows inserted at the top, most
  // pieces of the old text are found again.
  const auto before = agents(numbers(0, 1000));
  const auto now = agents(joined(numbers(5000, 5003), numbers(0, 1000)));
  const auto before_ends = cut_pieces(before);
  const auto now_ends = cut_pieces(now);
  ASSERT_GT(before_ends.size(), 10u);
  // Rows of about 200 bytes: pieces of several rows, not one each.
  EXPECT_GT(before.size() / before_ends.size(), 600u);
  const auto steps = piece_change(before, before_ends, now, now_ends);
  EXPECT_LE(literal_bytes(steps), 3 * kPieceMaxBytes);
}

// What the bridge keeps per window and event, and when a delivery carries a change.
TEST(DeliveryPieces, BridgeSendsChangesOnlyOverWhatThePageHolds) {
  const auto authority = tessmerel::config::build_runtime_authority();
  Bridge bridge(authority);
  bridge.add_view("main");
  const std::string event = "shell://page-state";
  const std::vector<std::uint64_t> ids{4};
  const auto all = numbers(0, 400);
  const std::string first = agents(all);
  ASSERT_GT(first.size(), 8 * Bridge::kWholeBelow);
  struct Sent {
    Bridge::EventDelivery delivery;
    std::string script;
  };
  auto push = [&](std::string_view payload) {
    Sent s;
    s.delivery = bridge.append_event_delivery(s.script, "main", event, payload, ids);
    return s;
  };
  auto base_of = [](const Sent& s) {
    const auto at = s.script.find(",b=");
    return at == std::string::npos ? std::string("none") : s.script.substr(at + 3, s.script.find(',', at + 3) - at - 3);
  };

  const Sent whole = push(first);
  EXPECT_NE(whole.delivery.seq, 0u);
  EXPECT_FALSE(whole.delivery.change);
  EXPECT_EQ(base_of(whole), "0");
  // The script is still checked against our own origin before anything is handed over.
  EXPECT_NE(whole.script.find("location.protocol!=='tessmerel-app:'||location.host!=='shell'"), std::string::npos);
  // Nothing in the payload can end a literal or the script.
  EXPECT_EQ(whole.script.find("</"), std::string::npos);

  const Sent change = push(agents(all, {200}));
  EXPECT_TRUE(change.delivery.change);
  EXPECT_EQ(base_of(change), std::to_string(whole.delivery.seq));
  EXPECT_LT(change.script.size(), first.size() / 4);

  // An older delivery refused: the newer one is on its way and carries the state.
  std::string again;
  EXPECT_EQ(bridge.append_refused_delivery(again, "main", event, whole.delivery, ids).seq, 0u);
  EXPECT_TRUE(again.empty());
  // The newest change refused: its payload goes again whole, and the next change builds on it.
  const auto resent = bridge.append_refused_delivery(again, "main", event, change.delivery, ids);
  EXPECT_NE(resent.seq, 0u);
  EXPECT_FALSE(resent.change);
  EXPECT_GT(again.size(), first.size());
  EXPECT_NE(again.find(",b=0,"), std::string::npos);
  const Sent next = push(agents(all, {201}));
  EXPECT_TRUE(next.delivery.change);
  EXPECT_EQ(base_of(next), std::to_string(resent.seq));

  // A refused whole delivery is not sent again; the next one is whole.
  const Sent after_commit = [&] {
    bridge.page_committed("main");
    return push(agents(all, {202}));
  }();
  EXPECT_FALSE(after_commit.delivery.change);
  EXPECT_EQ(bridge.append_refused_delivery(again, "main", event, after_commit.delivery, ids).seq, 0u);
  EXPECT_FALSE(push(agents(all, {203})).delivery.change);

  // Forgotten (the web process ended): whole again.
  EXPECT_TRUE(push(agents(all, {204})).delivery.change);
  bridge.forget_deliveries("main");
  EXPECT_FALSE(push(agents(all, {205})).delivery.change);

  // A small payload goes whole in the plain script; the page keeps nothing of it.
  const Sent small = push(R"({"view":{"kind":"blank"}})");
  EXPECT_EQ(small.delivery.seq, 0u);
  EXPECT_EQ(delivery_detail_text(small.script),
            R"({"event":"shell://page-state","ids":[4],"payload":{"view":{"kind":"blank"}}})");
  EXPECT_FALSE(push(first).delivery.change);

  // Another window keeps its own; a closed one keeps nothing.
  bridge.add_view("other");
  std::string other;
  EXPECT_FALSE(bridge.append_event_delivery(other, "other", event, first, ids).change);
  EXPECT_TRUE(push(agents(all, {206})).delivery.change);
  bridge.remove_view("main");
  Sent gone = push(first);
  EXPECT_EQ(gone.delivery.seq, 0u);
}
