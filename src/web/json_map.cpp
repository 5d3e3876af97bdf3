#include "web/json_map.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_number_type(uint32_t type) { return type >= KEY_U8 && type <= KEY_DOUBLE; }

void store_number(uint32_t type, double value, int integer, uint8_t* at)
{
    switch (type) {
    case KEY_U8:
    case KEY_CHAR: *at = static_cast<uint8_t>(integer); break;
    case KEY_U16:
    case KEY_S16: {
        uint16_t v = static_cast<uint16_t>(integer);
        memcpy(at, &v, sizeof(v));
        break;
    }
    case KEY_U32:
    case KEY_S32: {
        int32_t v = integer;
        memcpy(at, &v, sizeof(v));
        break;
    }
    case KEY_FLOAT: {
        float v = static_cast<float>(value);
        memcpy(at, &v, sizeof(v));
        break;
    }
    case KEY_DOUBLE: memcpy(at, &value, sizeof(value)); break;
    default: break;
    }
}

double load_number(uint32_t type, const uint8_t* at)
{
    switch (type) {
    case KEY_U8:
    case KEY_CHAR: return *at;
    case KEY_U16: {
        uint16_t v;
        memcpy(&v, at, sizeof(v));
        return v;
    }
    case KEY_S16: {
        int16_t v;
        memcpy(&v, at, sizeof(v));
        return v;
    }
    case KEY_U32: {
        uint32_t v;
        memcpy(&v, at, sizeof(v));
        return v;
    }
    case KEY_S32: {
        int32_t v;
        memcpy(&v, at, sizeof(v));
        return v;
    }
    case KEY_FLOAT: {
        float v;
        memcpy(&v, at, sizeof(v));
        return v;
    }
    case KEY_DOUBLE: {
        double v;
        memcpy(&v, at, sizeof(v));
        return v;
    }
    default: return 0;
    }
}

} // namespace

int CJson2Obj(const KeyInfo* table, size_t count, const cJSON* json, void* record)
{
    if (!table || !json || !record) return -1;
    uint8_t* base = static_cast<uint8_t*>(record);
    for (size_t i = 0; i < count; ++i) {
        const KeyInfo& k = table[i];
        uint8_t* at = base + k.offset;
        // Keys match whatever their case.
        const cJSON* item = cJSON_GetObjectItem(json, k.key);
        if (!item) {
            if (k.flag != 1) return -2;
            memset(at, 0, k.size);
            continue;
        }
        bool ok = cJSON_IsNull(item) || (k.type == KEY_TEXT && cJSON_IsString(item)) ||
                  (is_number_type(k.type) && cJSON_IsNumber(item)) ||
                  (k.type >= KEY_U8 && k.type <= KEY_S32 && cJSON_IsBool(item));
        if (!ok) {
            printf("check cjson type for obj fail ret:%d \n", -3);
            return -3;
        }
        if (cJSON_IsNull(item)) {
            memset(at, 0, k.size);
        } else if (k.type == KEY_TEXT) {
            size_t length = strlen(item->valuestring);
            if (length >= k.size) {
                printf("warrning!!!, parameter size %d not enough, valuestring length:%d.\n", static_cast<int>(k.size),
                       static_cast<int>(length));
                length = k.size - 1;
            }
            memcpy(at, item->valuestring, length);
            at[length] = '\0';
        } else if (cJSON_IsBool(item)) {
            store_number(k.type, cJSON_IsTrue(item) ? 1 : 0, cJSON_IsTrue(item) ? 1 : 0, at);
        } else {
            store_number(k.type, item->valuedouble, item->valueint, at);
        }
    }
    return 0;
}

int Obj2CJson(const KeyInfo* table, size_t count, cJSON* json, const void* record)
{
    if (!table || !json || !record) return -1;
    const uint8_t* base = static_cast<const uint8_t*>(record);
    for (size_t i = 0; i < count; ++i) {
        const KeyInfo& k = table[i];
        const uint8_t* at = base + k.offset;
        cJSON* item = nullptr;
        if (k.type == KEY_TEXT) {
            size_t length = strnlen(reinterpret_cast<const char*>(at), k.size);
            char text[1024];
            if (length >= sizeof(text)) length = sizeof(text) - 1;
            memcpy(text, at, length);
            text[length] = '\0';
            item = cJSON_CreateString(text);
        } else if (is_number_type(k.type)) {
            item = cJSON_CreateNumber(load_number(k.type, at));
        } else {
            return -3;
        }
        if (!item) return -2;
        cJSON_AddItemToObject(json, k.key, item);
    }
    return 0;
}

int JsonString2Obj(const KeyInfo* table, size_t count, const char* text, void* record)
{
    if (!table || !text || !record) return -1;
    cJSON* json = cJSON_Parse(text);
    if (!json) return -2;
    int rc = CJson2Obj(table, count, json, record);
    cJSON_Delete(json);
    return rc;
}

char* JsonObj2String(const KeyInfo* table, size_t count, const void* record)
{
    if (!table || !record) return nullptr;
    cJSON* json = cJSON_CreateObject();
    if (!json) return nullptr;
    char* text = Obj2CJson(table, count, json, record) == 0 ? cJSON_Print(json) : nullptr;
    cJSON_Delete(json);
    return text;
}
