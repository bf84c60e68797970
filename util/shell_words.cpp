/*
 * Walks the text once, collecting bytes into the current word and pushing it when a blank or the
 * end is met. Quoted and escaped pieces go into that same word, so adjacent pieces join. An
 * unbalanced quote or trailing backslash returns an error and no words.
 */
#include "util/shell_words.h"

namespace halyard::util {

Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' sets it although word stays empty.
  bool inWord = false;
  size_t i = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    char c = text[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    // The word before the operator is still pushed after the loop: "run x>out" gives run and x.
    // The rest is not examined.
    if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>') break;
    if (c == '\\') {
      if (i + 1 >= text.size()) return Unexpected(errors::New("invalid command line: trailing backslash"));
      if (text[i + 1] != '\n') {
        word.push_back(text[i + 1]);
        inWord = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos)
        return Unexpected(errors::New("invalid command line: unterminated single-quoted string"));
      word.append(text.substr(i + 1, end - i - 1));
      inWord = true;
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before other characters the backslash itself is kept, so "\n" typed as two characters
        // stays two.
        if (d == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          if (n == '$' || n == '`' || n == '"' || n == '\\') {
            word.push_back(n);
            i += 2;
            continue;
          }
          if (n == '\n') {
            i += 2;
            continue;
          }
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) return Unexpected(errors::New("invalid command line: unterminated double-quoted string"));
      inWord = true;
      continue;
    }
    word.push_back(c);
    inWord = true;
    ++i;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace halyard::util
