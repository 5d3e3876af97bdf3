#pragma once

// The web API's replies taken apart with cJSON, a read's members made into
// the query of a save, and the command lines a save had the box run.

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "box_harness.h"

namespace e2e {

// The members of a reply's "result" that a page shows in its inputs (texts
// and numbers, as text), in the reply's order; `ok` false when the reply is
// no JSON or has no result.
using ReplyFields = std::vector<std::pair<std::string, std::string>>;
inline ReplyFields reply_fields(const std::string& reply, bool* ok = nullptr)
{
    ReplyFields fields;
    cJSON* json = cJSON_Parse(reply.c_str());
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(json, "result");
    if (ok) *ok = cJSON_IsObject(result);
    for (const cJSON* item = result ? result->child : nullptr; item; item = item->next) {
        if (cJSON_IsString(item)) fields.emplace_back(item->string, item->valuestring);
        else if (cJSON_IsNumber(item)) fields.emplace_back(item->string, std::to_string(item->valueint));
    }
    cJSON_Delete(json);
    return fields;
}

// A reply's err_code; -999 when it has none.
inline int reply_err_code(const std::string& reply)
{
    cJSON* json = cJSON_Parse(reply.c_str());
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(json, "err_code");
    const int status = cJSON_IsNumber(code) ? code->valueint : -999;
    cJSON_Delete(json);
    return status;
}

// name=value&... with every byte but the unreserved ones %-encoded, as a
// browser sends a form.
inline std::string query_of(const ReplyFields& fields)
{
    std::string query;
    for (const auto& [name, value] : fields) {
        if (!query.empty()) query += '&';
        query += name + '=';
        for (unsigned char c : value) {
            if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                query += static_cast<char>(c);
            } else {
                char escaped[4];
                snprintf(escaped, sizeof escaped, "%%%02X", c);
                query += escaped;
            }
        }
    }
    return query;
}

// The index of the n-th (from 1) line equal to `line` from index `from` on;
// lines.size() when there are fewer.
inline size_t nth_line(const std::vector<std::string>& lines, size_t from, const std::string& line, size_t n)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line && --n == 0) return i;
    return lines.size();
}

// The command lines the box ran from line `mark` of its log on, once every
// command asked of it before this call has run: the box is asked for one
// more, the access point stopped ("killall hostapd", which no save asks
// for), and the lines before it are given. Commands run one after another,
// those of the web first. *settled false on a time-out.
inline std::vector<std::string> commands_settled(const TestRoot& root, size_t mark, bool* settled)
{
    constexpr uint32_t kAccessPointStop = 12;
    const std::string marker = "killall hostapd";
    std::vector<std::string> lines = root.commands();
    mark = std::min(mark, lines.size());
    const auto from = lines.begin() + static_cast<long>(mark);
    const size_t markers = static_cast<size_t>(std::count(from, lines.end(), marker));
    size_t end = 0;
    *settled = root.send_command(kAccessPointStop, 0) && wait_until(
                                                              [&] {
                                                                  lines = root.commands();
                                                                  end = nth_line(lines, mark, marker, markers + 1);
                                                                  return end < lines.size();
                                                              },
                                                              30s);
    if (!*settled) return {};
    return std::vector<std::string>(lines.begin() + static_cast<long>(mark), lines.begin() + static_cast<long>(end));
}

} // namespace e2e
