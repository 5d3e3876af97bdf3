#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "boxroot/box_root.h"
#include "sysinfo/parser_consts.h"

// Reading one number out of a file; every call opens the file again.
// A file that cannot be opened, or a value that is absent, gives 0.
namespace ParserHelper {

// The first number of the first line of the file at `path`.
template <typename T>
T GetValue1(const std::string& path)
{
    std::ifstream stream(box_path(path));
    std::string line;
    T value{};
    if (stream && std::getline(stream, line)) {
        std::istringstream words(line);
        if (!(words >> value)) value = T{};
    }
    return value;
}

// The first number of the first line of /proc/<name>; a decimal fraction
// stops the read, so whole units only.
template <typename T>
T GetValue(const std::string& name)
{
    return GetValue1<T>(std::string(ParserConsts::kProcDirectory) + name);
}

// In /proc/<name>, the second word of the first line whose first word is
// exactly `key`.
template <typename T>
T GetValueByKey(const std::string& key, const std::string& name)
{
    std::ifstream stream(box_path(std::string(ParserConsts::kProcDirectory) + name));
    std::string line;
    while (stream && std::getline(stream, line)) {
        std::istringstream words(line);
        std::string first;
        T value{};
        if (words >> first && first == key) return words >> value ? value : T{};
    }
    return T{};
}

} // namespace ParserHelper
