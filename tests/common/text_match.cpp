/*
 * Both matchers compile the pattern anew on each call and return the match's groups, or an empty
 * vector when the pattern does not match.
 */
#include "common/text_match.h"

#include <regex>

namespace text_match {

namespace {

// Index 0 holds the whole match; a group that took no part gives an empty string.
std::vector<std::string> groups(const std::smatch& m)
{
    std::vector<std::string> out;
    for (const auto& group : m) out.push_back(group.str());
    return out;
}

} // namespace

std::vector<std::string> search(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? groups(m) : std::vector<std::string>{};
}

std::vector<std::string> whole(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    return std::regex_match(text, m, std::regex(pattern)) ? groups(m) : std::vector<std::string>{};
}

} // namespace text_match
