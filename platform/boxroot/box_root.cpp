/*
 * Builds paths inside the folder that BOX_ROOT names, and quotes text for /bin/sh. box_shell_path
 * chains box_path, which prefixes box_root, with shell_quote.
 */
#include "boxroot/box_root.h"

#include <cstdlib>

std::string box_root()
{
    const char* root = getenv("BOX_ROOT");
    std::string value = root ? root : "";
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::string box_path(std::string_view absolute_path)
{
    std::string path = box_root();
    path.append(absolute_path);
    return path;
}

static bool is_plain_word(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '_' || c == '-' || c == '+';
        if (!plain) return false;
    }
    return true;
}

std::string shell_quote(std::string_view text)
{
    if (is_plain_word(text)) return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        // Each single quote closes the quoted run, adds an escaped quote and reopens the run, so
        // it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string box_shell_path(std::string_view absolute_path) { return shell_quote(box_path(absolute_path)); }
