#include "platform/delivery_pieces.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace tessmerel::platform {
namespace {

// A cut after a `},` is taken when the hash of up to this many bytes before it falls in one
// of kCutOneIn buckets: pieces of about kCutOneIn rows, cut at the same rows from push to push.
// The window is long enough to hold a row's own texts, not only the tail rows share.
constexpr std::size_t kCutWindow = 256;
constexpr std::size_t kCutOneIn = 8;

bool cut_after(std::string_view text, std::size_t at) {
  const std::size_t from = at > kCutWindow ? at - kCutWindow : 0;
  return std::hash<std::string_view>{}(text.substr(from, at - from)) % kCutOneIn == 0;
}

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a piece from `start` must end at the latest: within the limit, before a byte that
// continues a UTF-8 character (a literal holds whole characters only).
std::size_t forced_end(std::string_view text, std::size_t start) {
  std::size_t end = start + kPieceMaxBytes;
  while (end > start + 1 && continues_character(text[end])) --end;
  return end;
}

}  // namespace

std::vector<std::uint32_t> cut_pieces(std::string_view text) {
  std::vector<std::uint32_t> ends;
  std::size_t start = 0;
  std::size_t search = 0;
  while (text.size() - start > kPieceMaxBytes) {
    const std::size_t mark = text.find("},", search);
    const std::size_t candidate = mark == std::string_view::npos ? mark : mark + 2;
    if (candidate <= start + kPieceMaxBytes) {
      search = mark + 1;
      if (candidate > start && cut_after(text, candidate)) {
        ends.push_back(static_cast<std::uint32_t>(candidate));
        start = candidate;
      }
      continue;
    }
    start = forced_end(text, start);
    ends.push_back(static_cast<std::uint32_t>(start));
    // A `},` across the cut is still found.
    search = std::min(search, start - 1);
  }
  // The rest, shorter than the limit, still cut at its rows.
  for (std::size_t mark = text.find("},", search); mark != std::string_view::npos; mark = text.find("},", mark + 1)) {
    const std::size_t candidate = mark + 2;
    if (candidate > start && candidate < text.size() && cut_after(text, candidate)) {
      ends.push_back(static_cast<std::uint32_t>(candidate));
      start = candidate;
    }
  }
  if (start < text.size()) ends.push_back(static_cast<std::uint32_t>(text.size()));
  return ends;
}

std::string_view piece_of(std::string_view text, const std::vector<std::uint32_t>& ends, std::size_t i) {
  const std::size_t from = i == 0 ? 0 : ends[i - 1];
  return text.substr(from, ends[i] - from);
}

std::vector<PieceStep> piece_change(std::string_view before, const std::vector<std::uint32_t>& before_ends,
                                    std::string_view now, const std::vector<std::uint32_t>& now_ends) {
  std::unordered_map<std::string_view, std::uint32_t> found;
  found.reserve(before_ends.size());
  for (std::size_t i = 0; i < before_ends.size(); ++i)
    found.emplace(piece_of(before, before_ends, i), static_cast<std::uint32_t>(i));
  std::vector<PieceStep> steps;
  for (std::size_t i = 0; i < now_ends.size(); ++i) {
    const std::string_view piece = piece_of(now, now_ends, i);
    // The old piece after the last run first: a piece that comes more than once (the same
    // row twice) then keeps the run going.
    if (!steps.empty() && steps.back().count > 0) {
      PieceStep& run = steps.back();
      const std::size_t next = std::size_t{run.start} + run.count;
      if (next < before_ends.size() && piece_of(before, before_ends, next) == piece) {
        ++run.count;
        continue;
      }
    }
    if (auto it = found.find(piece); it != found.end()) steps.push_back(PieceStep{it->second, 1, {}});
    else steps.push_back(PieceStep{0, 0, piece});
  }
  return steps;
}

std::size_t literal_bytes(const std::vector<PieceStep>& steps) {
  std::size_t bytes = 0;
  for (const PieceStep& s : steps)
    if (s.count == 0) bytes += s.literal.size();
  return bytes;
}

}  // namespace tessmerel::platform
