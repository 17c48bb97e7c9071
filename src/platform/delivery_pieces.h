#pragma once
// A payload that is delivered to a page again and again with few changes (a page state of a
// long list where one row changed) travels as what changed since the delivery the page holds.
//
// A payload text is cut into pieces of at most kPieceMaxBytes. Cuts fall after a `},` chosen
// by the bytes just before it (so the same rows give the same pieces wherever they stand in
// the text), or, in a long stretch without one, at the last character boundary within the
// limit. Any cut is sound: the page only ever joins the pieces back into the exact text. A
// change is then a list of runs of the old pieces and new literal pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessmerel::platform {

// The longest piece, in bytes.
inline constexpr std::size_t kPieceMaxBytes = 4096;

// The ends (offsets one past the last byte) of the pieces of `text`, in order; none for an
// empty text. Offsets fit 32 bits: the caller sends a longer text whole.
std::vector<std::uint32_t> cut_pieces(std::string_view text);

// The text of piece `i` of `text` cut at `ends`.
std::string_view piece_of(std::string_view text, const std::vector<std::uint32_t>& ends, std::size_t i);

// One step of a change: `count` old pieces from `start` (count > 0), or one new piece whose
// text is `literal` (count == 0).
struct PieceStep {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::string_view literal;  // into the new text
};

// How the pieces of `now` are made of the pieces of `before`: each new piece found among the
// old ones is taken from there (consecutive ones as one run), every other one is a literal.
std::vector<PieceStep> piece_change(std::string_view before, const std::vector<std::uint32_t>& before_ends,
                                    std::string_view now, const std::vector<std::uint32_t>& now_ends);

// The literal bytes of a change (what it carries beyond its runs).
std::size_t literal_bytes(const std::vector<PieceStep>& steps);

}  // namespace tessmerel::platform
