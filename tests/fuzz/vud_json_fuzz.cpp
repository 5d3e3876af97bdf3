// Fuzz target: every discovery datagram is read with the request table; the
// reply tables and the lenient reader, the tree update and the tree walk
// take the same text. Whatever is read must write back to text that reads
// to the same record.
#include "web/json_map.h"
#include "web/vud_keys.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A record read, written and read again must come back the same.
template <typename Record>
void round_trip(const KeyInfo* table, const char* text)
{
    Record first = {};
    if (JsonString2Obj(table, text, &first) != 0) return;
    char* written = JsonObj2String(table, &first);
    if (!written) abort();
    Record second = {};
    if (JsonString2Obj(table, written, &second) != 0 || memcmp(&first, &second, sizeof(first)) != 0) abort();
    cJSON_free(written);
}

int count_members(const char*, cJSON*, void* context)
{
    ++*static_cast<size_t*>(context);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The discovery thread's buffer: at most 4096 bytes, always terminated.
    std::vector<char> text(data, data + (size < 4096 ? size : 4096));
    text.push_back('\0');

    round_trip<VudRequest>(kVudRequestKeys, text.data());
    round_trip<VudReply>(kVudAckKeys, text.data());
    round_trip<VudReply>(kVudOnlineKeys, text.data());

    cJSON* json = cJSON_Parse(text.data());
    if (!json) return 0;
    VudReply reply = {};
    SubCjsonToObj(kVudAckKeys, json, &reply);
    SubCjsonFromObj(kVudOnlineKeys, json, &reply);
    size_t members = 0;
    CjsonTraverse(json, count_members, &members);
    cJSON_Delete(json);
    return 0;
}
