#pragma once

// Regular expressions (std::regex, ECMAScript) for the tests, compiled once
// in a file of their own: <regex> adds seconds to the compile time of every
// file that uses it.

#include <string>
#include <vector>

namespace text_match {

// The first match of `pattern` in `text`: the matched text, then each group
// ("" for a group that took no part). Empty when nothing matches.
std::vector<std::string> search(const std::string& text, const std::string& pattern);

// The same when `pattern` matches the whole of `text`.
std::vector<std::string> whole(const std::string& text, const std::string& pattern);

} // namespace text_match
