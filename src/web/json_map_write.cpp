// Records written to JSON through their key tables: a new object, or an
// existing tree brought up to date.
#include <cstdio>
#include <cstring>
#include <string>

#include "web/json_map.h"
#include "web/json_map_internal.h"
#include "log/Logging.h"

namespace json_map {
namespace {

// The three functions are declared ahead because they call each other: write_members and
// member_to_json recurse through nested records, and update_value, update_members and
// update_or_add recurse through nested objects and arrays.
int write_members(const KeyInfo* table, cJSON* json, const uint8_t* base);
int update_members(const KeyInfo* table, cJSON* json, const uint8_t* base);
int update_value(const KeyInfo& entry, cJSON* parent, cJSON* item, const uint8_t* at, bool element);

// Brings `old` (a child of parent, may be null) up to date with the
// member, or adds the member: under `name` to an object, at an array's end.
int update_or_add(const KeyInfo& entry, cJSON* parent, cJSON* old, const char* name, const uint8_t* at, bool element)
{
    if (old) return update_value(entry, parent, old, at, element);
    int rc = 0;
    cJSON* fresh = member_to_json(entry, at, element, &rc);
    if (!fresh) return rc;
    // For an array parent, name is ignored and the new item goes at the end. If adding fails, the
    // parent has not taken the item, so it is deleted here and -2 is returned.
    bool added = cJSON_IsArray(parent) ? cJSON_AddItemToArray(parent, fresh) : cJSON_AddItemToObject(parent, name, fresh);
    if (!added) {
        cJSON_Delete(fresh);
        return -2;
    }
    return 0;
}

const void* pointer_at(const void* at)
{
    const void* pointer;
    // The pointer is copied out byte by byte, so a pointer member at any offset in the record can
    // be read.
    memcpy(&pointer, at, sizeof(pointer));
    return pointer;
}

cJSON* array_to_json(const KeyInfo& entry, const uint8_t* at, int* error)
{
    // A zero stride means the elements cannot be located, and the whole array is refused with -4.
    const size_t stride = element_stride(entry);
    if (stride == 0) {
        *error = -4;
        return nullptr;
    }
    cJSON* array = cJSON_CreateArray();
    if (!array) {
        *error = -2;
        return nullptr;
    }
    for (int i = 0; i < entry.count; ++i) {
        KeyInfo element = element_entry(entry, stride, i);
        // Elements are built with element set to true, so an array nested directly in an array is
        // refused by member_to_json with -4.
        cJSON* item = member_to_json(element, at + element.offset, true, error);
        if (!item || !cJSON_AddItemToArray(array, item)) {
            // A null item already carries member_to_json's error; only a failed add sets -2 here.
            // Either way the partly built array is deleted and the caller gets null.
            if (item) {
                cJSON_Delete(item);
                *error = -2;
            }
            cJSON_Delete(array);
            return nullptr;
        }
    }
    return array;
}

// Brings one existing item up to date with the member, or puts a new one
// in its place when it is not of the member's JSON type.
int update_value(const KeyInfo& entry, cJSON* parent, cJSON* item, const uint8_t* at, bool element)
{
    // in_place stays false when the existing item cannot be kept. That happens for text members,
    // for a null record pointer and for any JSON type mismatch; each of these falls through to the
    // rebuild below.
    bool in_place = false;
    if (is_number_type(entry.type)) {
        in_place = cJSON_IsNumber(item);
        if (in_place) CjsonNumberSet(item, entry.type, at);
    } else if (entry.type == KEY_OBJECT || (entry.type == KEY_OBJECT_PTR && pointer_at(at))) {
        in_place = cJSON_IsObject(item);
        if (in_place) {
            const uint8_t* record = entry.type == KEY_OBJECT ? at : static_cast<const uint8_t*>(pointer_at(at));
            int rc = update_members(entry.sub, item, record);
            if (rc != 0) return rc;
        }
    } else if (entry.type == KEY_ARRAY && (cJSON_IsArray(item) || (cJSON_IsObject(item) && item->child))) {
        const size_t stride = element_stride(entry);
        if (stride == 0) return -4;
        in_place = true;
        for (int i = 0; i < entry.count; ++i) {
            KeyInfo one = element_entry(entry, stride, i);
            // In the index-keyed form element i is the member named "i".
            char name[16];
            snprintf(name, sizeof(name), "%d", i);
            cJSON* old = cJSON_IsArray(item) ? cJSON_GetArrayItem(item, i) : cJSON_GetObjectItemCaseSensitive(item, name);
            int rc = update_or_add(one, item, old, name, at + one.offset, true);
            if (rc != 0) return rc;
        }
    }
    if (in_place) return 0;
    // Text is replaced by a copy; anything else of another JSON type is
    // written anew.
    int error = 0;
    // A KEY_OBJECT_PTR whose pointer is null reaches this call, and member_to_json then answers
    // -2.
    cJSON* fresh = member_to_json(entry, at, element, &error);
    if (!fresh) return error;
    if (!replace_child(parent, item, fresh)) {
        cJSON_Delete(fresh);
        return -2;
    }
    return 0;
}

int write_members(const KeyInfo* table, cJSON* json, const uint8_t* base)
{
    // The table ends at the first entry with a null key. The first failure returns at once,
    // leaving the members already added in json.
    for (const KeyInfo* entry = table; entry->key; ++entry) {
        int error = 0;
        cJSON* item = member_to_json(*entry, base + entry->offset, false, &error);
        if (!item) return error;
        // cJSON_AddItemToObject does not replace an existing key, so this suits only a fresh
        // object; update_members serves existing ones.
        if (!cJSON_AddItemToObject(json, entry->key, item)) {
            cJSON_Delete(item);
            return -2;
        }
    }
    return 0;
}

int update_members(const KeyInfo* table, cJSON* json, const uint8_t* base)
{
    for (const KeyInfo* entry = table; entry->key; ++entry) {
        // cJSON_GetObjectItem matches the key ignoring case, unlike the case-sensitive index
        // lookup in update_value.
        int rc = update_or_add(*entry, json, cJSON_GetObjectItem(json, entry->key), entry->key, base + entry->offset, false);
        if (rc != 0) return rc;
    }
    return 0;
}

} // namespace

cJSON* member_to_json(const KeyInfo& entry, const void* at, bool element, int* error)
{
    *error = 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(at);
    // Errors are -3 for a member that does not fit at top level and -4 for an element, including
    // an array element that is itself an array. -2 covers allocation failures and a null record
    // pointer.
    if (!member_fits(entry) || (element && entry.type == KEY_ARRAY)) {
        *error = element ? -4 : -3;
        return nullptr;
    }
    cJSON* item = nullptr;
    if (is_number_type(entry.type)) {
        item = cJSON_CreateNumber(load_number(entry.type, bytes));
    } else {
        switch (entry.type) {
        case KEY_TEXT: {
            // The text field need not be terminated: strnlen stops at entry.size, so an 8-byte
            // field holding "abcdefgh" gives all 8 characters.
            std::string text(reinterpret_cast<const char*>(bytes),
                             strnlen(reinterpret_cast<const char*>(bytes), static_cast<size_t>(entry.size)));
            item = cJSON_CreateString(text.c_str());
            break;
        }
        case KEY_OBJECT:
        case KEY_OBJECT_PTR: {
            const uint8_t* record = entry.type == KEY_OBJECT ? bytes : static_cast<const uint8_t*>(pointer_at(bytes));
            if (!record) {
                *error = -2; // a record pointer must be set
                return nullptr;
            }
            item = cJSON_CreateObject();
            // An error from a nested member is left in *error, and the partial object is freed.
            if (item && (*error = write_members(entry.sub, item, record)) != 0) {
                cJSON_Delete(item);
                return nullptr;
            }
            break;
        }
        case KEY_ARRAY: return array_to_json(entry, bytes, error);
        case KEY_TEXT_PTR: {
            const char* text = static_cast<const char*>(pointer_at(bytes));
            // A null text pointer is written as JSON null, not as an empty string.
            item = text ? cJSON_CreateString(text) : cJSON_CreateNull();
            break;
        }
        // An unknown type leaves item null, which the check below reports as -2.
        default: break;
        }
    }
    if (!item) *error = -2;
    return item;
}

} // namespace json_map

int Obj2CJson(const KeyInfo* table, cJSON* json_object, const void* record)
{
    // -1 is returned only for null arguments. Members are appended to json_object even when it
    // already holds some.
    if (!table || !json_object || !record) return -1;
    return json_map::write_members(table, json_object, static_cast<const uint8_t*>(record));
}

char* JsonObj2String(const KeyInfo* table, const void* record)
{
    if (!table || !record) return nullptr;
    cJSON* json = cJSON_CreateObject();
    if (!json) return nullptr;
    // The printed text is allocated by cJSON and belongs to the caller. It is null when any member
    // failed or printing failed.
    char* text = Obj2CJson(table, json, record) == 0 ? cJSON_Print(json) : nullptr;
    cJSON_Delete(json);
    return text;
}

int SubCjsonFromObj(const KeyInfo* table, cJSON* json, const void* record)
{
    if (!table || !json || !record) return -1;
    int rc = json_map::update_members(table, json, static_cast<const uint8_t*>(record));
    if (rc != 0) LOG_ERROR.format("sub cjson Obj fun fail ret:%d", rc);
    return rc;
}

int CjsonNumberSet(cJSON* item, uint32_t type, const void* member)
{
    // -1 is returned for a null item, a null member or a type that is not a number.
    if (!item || !member || !json_map::is_number_type(type)) return -1;
    cJSON_SetNumberValue(item, json_map::load_number(type, member));
    return 0;
}
