#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

// Records turned to and from JSON objects by a table of their members: each
// entry names the member's key, its type, whether it may be missing, and
// where it lies in the record.

enum KeyType : uint32_t {
    KEY_U8 = 1,
    KEY_U16 = 2,
    KEY_U32 = 3,
    KEY_CHAR = 4,
    KEY_S16 = 5,
    KEY_S32 = 6,
    KEY_FLOAT = 7,
    KEY_DOUBLE = 8,
    KEY_TEXT = 9, // text held in the record, `size` bytes with its terminator
};

struct KeyInfo {
    const char* key;
    uint32_t type;
    uint32_t flag; // 1: may be missing (the member is then zeroed), 0: required
    size_t offset;
    size_t size;
};

// Fills the record from the JSON text. 0; -1 for a null argument, -2 when
// the text is not JSON or a required member is missing, -3 for a member of
// the wrong JSON type.
int JsonString2Obj(const KeyInfo* table, size_t count, const char* text, void* record);
// The record as formatted JSON text, members in table order; the caller
// frees it with cJSON_free. Null on failure.
char* JsonObj2String(const KeyInfo* table, size_t count, const void* record);

// The same on parsed trees.
int CJson2Obj(const KeyInfo* table, size_t count, const cJSON* json, void* record);
int Obj2CJson(const KeyInfo* table, size_t count, cJSON* json, const void* record);
