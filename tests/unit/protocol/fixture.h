#pragma once
// Test fixtures of the protocol library, under tests/unit/protocol/fixtures.
#include "common/source_dir.h"
#include "protocol/http_parser.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

inline std::string fixture_path(const std::string& name)
{
    return source_dir() + "/tests/unit/protocol/fixtures/" + name;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_fixture(const std::string& name)
{
    std::ifstream in(fixture_path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A header of a captured request, read through the message parser.
inline std::string captured_header(const std::string& request_file, const char* name)
{
    std::string text = read_fixture("requests/" + request_file);
    http_parser_t* p = http_parser_create(HTTP_PARSER_REQUEST, nullptr, nullptr);
    size_t n = text.size();
    std::string value = "<unparsed>";
    if (!text.empty() && http_parser_input(p, text.data(), &n) == 0) {
        const char* v = http_get_header_by_name(p, name);
        value = v ? v : "<absent>";
    }
    http_parser_destroy(p);
    return value;
}

// One line of codec_vectors.txt: random bytes and their encodings as
// Python computed them.
struct CodecVector {
    std::string data, base64, base64_url, base32, base16, quote_plus;
};

inline std::vector<CodecVector> codec_vectors()
{
    std::vector<CodecVector> out;
    std::istringstream lines(read_fixture("codec_vectors.txt"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        f.resize(6);
        std::string data;
        for (size_t i = 0; i + 1 < f[0].size(); i += 2)
            data += static_cast<char>(std::stoi(f[0].substr(i, 2), nullptr, 16));
        out.push_back({data, f[1], f[2], f[3], f[4], f[5]});
    }
    return out;
}
