#include "commands/nearnames.h"

#include <algorithm>

#include "common/text.h"

namespace quellor::commands {
namespace {

constexpr int kMostEdits = 2;
constexpr int kEqual = 0;
constexpr int kPrefix = 1;
constexpr int kEdits = 2;  // plus the number of edits

// `s` case-folded, a code point a character; a byte that is not UTF-8
// stands for itself, apart from every character.
void fold(std::string_view s, std::u32string& out) {
  out.clear();
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    const char32_t c = text::DecodeRune(s, pos, len);
    out += len == 1 && c == 0xFFFD ? 0x110000 + static_cast<unsigned char>(s[pos]) : text::SimpleFold(c);
  }
}

// The edit distance of a and b (insertions, deletions, substitutions and
// swaps of two neighbours, each one edit) when it is at most kMostEdits,
// else kMostEdits + 1. Only the band of cells within kMostEdits of the
// diagonal is worked out, and the work ends once a whole row is over.
int editsWithin(std::u32string_view a, std::u32string_view b, std::vector<int>& rows) {
  constexpr int kOver = kMostEdits + 1;
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > static_cast<std::size_t>(kMostEdits)) return kOver;
  const std::size_t width = m + 1;
  rows.assign(3 * width, kOver);
  // Rows i-2, i-1 and i of the table of distances of a[0, i) and b[0, j).
  int* before = rows.data();
  int* above = before + width;
  int* row = above + width;
  for (std::size_t j = 0; j <= std::min<std::size_t>(m, kMostEdits); ++j) above[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    std::fill(row, row + width, kOver);
    if (i <= static_cast<std::size_t>(kMostEdits)) row[0] = static_cast<int>(i);
    int best = row[0];
    const std::size_t from = i > static_cast<std::size_t>(kMostEdits) ? i - kMostEdits : 1;
    const std::size_t to = std::min(m, i + kMostEdits);
    for (std::size_t j = from; j <= to; ++j) {
      int cell = std::min({above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), above[j] + 1, row[j - 1] + 1});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cell = std::min(cell, before[j - 2] + 1);
      row[j] = std::min(cell, kOver);
      best = std::min(best, row[j]);
    }
    // A row over the limit cannot lead to a distance within it, a swap
    // reaching back two rows included.
    if (best >= kOver) return kOver;
    int* const oldest = before;
    before = above;
    above = row;
    row = oldest;
  }
  return above[m];
}

}  // namespace

NearNames::NearNames(std::string_view typed, std::size_t most) : most_(most) { fold(typed, typed_); }

int NearNames::rankOf(std::string_view spelling) {
  fold(spelling, folded_);
  if (folded_ == typed_) return kEqual;
  if (!typed_.empty() && folded_.starts_with(typed_)) return kPrefix;
  const int edits = editsWithin(typed_, folded_, rows_);
  return edits <= kMostEdits ? kEdits + edits : -1;
}

void NearNames::Offer(std::initializer_list<std::string_view> spellings) {
  if (typed_.empty() || most_ == 0) return;
  int rank = -1;
  std::string_view nearest;
  for (const std::string_view spelling : spellings) {
    if (spelling.empty()) continue;
    const int r = rankOf(spelling);
    if (r >= 0 && (rank < 0 || r < rank)) {
      rank = r;
      nearest = spelling;
    }
  }
  if (rank < 0) return;
  // Kept nearest first; a later offer of the same rank goes after.
  const auto at = std::find_if(best_.begin(), best_.end(), [rank](const Near& n) { return n.rank > rank; });
  if (static_cast<std::size_t>(at - best_.begin()) >= most_) return;
  best_.insert(at, Near{rank, std::string(nearest)});
  if (best_.size() > most_) best_.pop_back();
}

std::vector<std::string> NearNames::Best() const {
  std::vector<std::string> names;
  for (const Near& n : best_) names.push_back(n.spelling);
  return names;
}

std::string DidYouMean(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string text = "Did you mean ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "?";
}

std::vector<std::string> NearProtocols(std::string_view typed, const std::vector<std::string>& offered) {
  NearNames near(typed);
  for (const std::string& p : offered) near.Offer({p});
  return near.Best();
}

std::string NoneNamed(std::string_view kind, std::string_view typed, const std::vector<std::string>& near,
                      std::string_view listCommand) {
  std::string line = "Error: no " + std::string(kind) + " named \"" + std::string(typed) + "\". ";
  line += near.empty() ? "See \"" + std::string(listCommand) + "\"." : DidYouMean(near);
  return line;
}

}  // namespace quellor::commands
