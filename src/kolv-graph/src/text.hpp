// Tokens of a text as the graph's BM25 ranking sees them: lower-cased, split at every
// character that is neither a letter nor a number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::graph {

// A lower-cased text and where its tokens lie in it. Positions rather than views, so the
// record may move (a short text lives inside the string object itself).
struct TokenizedText {
  struct Piece {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::string text;
  std::vector<Piece> pieces;

  std::size_t size() const { return pieces.size(); }
  bool empty() const { return pieces.empty(); }
  std::string_view token(std::size_t i) const {
    return std::string_view(text).substr(pieces[i].offset, pieces[i].length);
  }
};

// Full Unicode lower-casing first, then a split at every character that is not alphabetic
// (Unicode property) or a number (Unicode category); empty pieces are dropped, repeats kept.
TokenizedText tokenize(std::string_view text);

// The same tokens as owned strings.
std::vector<std::string> tokens_of(std::string_view text);

}  // namespace kolv::graph
