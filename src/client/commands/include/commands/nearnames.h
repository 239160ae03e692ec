// "Did you mean": the names a person may have meant by a text that names
// nothing. Each thing offered may go by several spellings (a server by its
// name and its host name); it is suggested once, by the spelling nearest
// the text. Nearest first: a spelling equal to the text ignoring case,
// then one that begins with the text ignoring case, then one within two
// edits ignoring case (fewer first; an edit puts in, takes out or changes
// a character, or swaps two neighbours); ties keep the order in which
// things were offered.
//
//   NearNames near("Amsterdm");
//   for (const auto& l : locations) near.Offer({l.Name, l.Hostname});
//   near.Best();  // {"Amsterdam"}
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quellor::commands {

class NearNames {
 public:
  explicit NearNames(std::string_view typed, std::size_t most = 3);

  // One thing, by its spellings; empty spellings are skipped.
  void Offer(std::initializer_list<std::string_view> spellings);

  // The spellings to suggest, nearest first; none when nothing is near.
  std::vector<std::string> Best() const;

 private:
  struct Near {
    int rank;  // how near: 0 equal, 1 prefix, 2 + edits
    std::string spelling;
  };
  // How near `spelling` is to the typed text; -1 when not near at all.
  int rankOf(std::string_view spelling);

  std::u32string typed_;    // case-folded
  std::u32string folded_;   // the spelling being ranked, case-folded
  std::vector<int> rows_;   // the edit distance's working rows
  std::size_t most_;
  std::vector<Near> best_;  // nearest first, in the order offered among equals; at most most_
};

// "Did you mean "a"?", "Did you mean "a" or "b"?", "Did you mean "a", "b"
// or "c"?"; empty for no names.
std::string DidYouMean(const std::vector<std::string>& names);

// The names near `typed` among locations (records with a Name and a
// Hostname), in their order.
template <class Locations>
std::vector<std::string> NearServers(std::string_view typed, const Locations& locations) {
  NearNames near(typed);
  for (const auto& l : locations) near.Offer({l.Name, l.Hostname});
  return near.Best();
}

std::vector<std::string> NearProtocols(std::string_view typed, const std::vector<std::string>& offered);

// "Error: no KIND named "X". Did you mean "Y"?" or, with nothing near, the
// command that lists them all: "Error: no KIND named "X". See "LIST"."
std::string NoneNamed(std::string_view kind, std::string_view typed, const std::vector<std::string>& near,
                      std::string_view listCommand);

}  // namespace quellor::commands
