#pragma once

// A byte string spelled as a list of byte values, as the tests write packets.

#include <initializer_list>
#include <string>

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}
