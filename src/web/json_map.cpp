// Records filled from JSON through their key tables, and the pointer
// members they own freed again.
#include "web/json_map.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/json_map_internal.h"
#include "log/Logging.h"

namespace json_map {
namespace {

// An integer member takes the low bits of the number's integer part, so an
// unsigned 32-bit value above 2^31 comes back whole.
int64_t integer_of(double value)
{
    // NaN has no integer part, so it gives 0.
    if (std::isnan(value)) return 0;
    // Clamped just under ±2^63 so the cast below stays defined: 1e19 gives INT64_MAX.
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

void store_number(uint32_t type, double value, void* at)
{
    // The low bits are kept: 4294967295.0 stores 0xFFFFFFFF, so KEY_U32 reads 4294967295 and
    // KEY_S32 reads -1; 300 into KEY_U8 stores 44; -1.5 truncates to -1, all bits set.
    const uint64_t bits = static_cast<uint64_t>(integer_of(value));
    switch (type) {
    case KEY_U8:
    case KEY_CHAR: *static_cast<uint8_t*>(at) = static_cast<uint8_t>(bits); break;
    case KEY_U16:
    case KEY_S16: {
        uint16_t v = static_cast<uint16_t>(bits);
        // memcpy writes the member without assuming its alignment.
        memcpy(at, &v, sizeof(v));
        break;
    }
    case KEY_U32:
    case KEY_S32: {
        uint32_t v = static_cast<uint32_t>(bits);
        memcpy(at, &v, sizeof(v));
        break;
    }
    case KEY_FLOAT: {
        // Floating members take the value itself, with its fraction kept.
        float v = static_cast<float>(value);
        memcpy(at, &v, sizeof(v));
        break;
    }
    case KEY_DOUBLE: memcpy(at, &value, sizeof(value)); break;
    // Other types are left as they are.
    default: break;
    }
}

// Whether the JSON item may be read into a member of `type`.
bool accepts(uint32_t type, const cJSON* item)
{
    // Null suits every type; read_value turns it into the type's empty value.
    if (cJSON_IsNull(item)) return true;
    if (cJSON_IsString(item)) return type == KEY_TEXT || type == KEY_TEXT_PTR;
    if (cJSON_IsNumber(item)) return is_number_type(type);
    if (cJSON_IsBool(item)) return type >= KEY_U8 && type <= KEY_S32;
    if (cJSON_IsArray(item)) return type == KEY_ARRAY;
    // An object may fill an array: by index names when lenient, else its members in order.
    if (cJSON_IsObject(item)) return type == KEY_ARRAY || type == KEY_OBJECT || type == KEY_OBJECT_PTR;
    return false;
}

// The text rule: a string that does not fit keeps its first size - 1 bytes.
void store_text(const cJSON* item, char* at, size_t size)
{
    // Anything but a string with text stores an empty string.
    const char* text = cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
    size_t length = strlen(text);
    // Size 8 and "abcdefghij" (10 bytes): a warning, then "abcdefg" and the terminator.
    if (length >= size) {
        LOG_WARN.format("warrning!!!, parameter size %d not enough, valuestring length:%d.", static_cast<int>(size),
               static_cast<int>(length));
        length = size - 1;
    }
    memcpy(at, text, length);
    at[length] = '\0';
}

// Declared ahead because fill and read_value call each other for nested records.
int fill(const KeyInfo* table, const cJSON* json, void* record, bool lenient, Allocations& owned);

// An array member from a JSON array, or from an object whose members are
// its elements: in order, or (lenient) each at the index its name gives.
int read_array(const KeyInfo& entry, const cJSON* item, uint8_t* at, bool lenient, Allocations& owned)
{
    const size_t stride = element_stride(entry);
    // -14 means the array's description gives no usable element size.
    if (stride == 0) return -14;
    if (lenient && cJSON_IsObject(item)) {
        const int members = cJSON_GetArraySize(item);
        for (int n = 0; n < members; ++n) {
            cJSON* member = nullptr;
            int index = 0;
            // A member name that is not all digits fails the whole reading with -7.
            int rc = cJSON_GetSubArrayIndex(item, n, &member, &index);
            if (rc != 0) {
                LOG_ERROR.format("cJSON get sub array index fail ret:%d", rc);
                return -7;
            }
            // Indexes past the end are skipped: {"2":5,"9":1} into four elements sets element 2
            // only; elements not named keep what they held.
            if (index >= entry.count) continue;
            KeyInfo element = element_entry(entry, stride, index);
            rc = read_value(element, member, at + element.offset, lenient, true, owned);
            if (rc != 0) return rc;
        }
        return 0;
    }
    const int given = cJSON_GetArraySize(item);
    // With too few items, the result is -6 when flag is 0; otherwise the whole member is zeroed so
    // the missing tail reads 0. Items beyond count are ignored.
    if (given < entry.count) {
        if (entry.flag == 0) return -6;
        memset(at, 0, static_cast<size_t>(entry.size));
    }
    for (int i = 0; i < given && i < entry.count; ++i) {
        const cJSON* value = cJSON_GetArrayItem(item, i);
        // -9 when the library cannot give an item it counted.
        if (!value) return -9;
        KeyInfo element = element_entry(entry, stride, i);
        int rc = read_value(element, value, at + element.offset, lenient, true, owned);
        if (rc != 0) return rc;
    }
    return 0;
}

} // namespace

size_t element_stride(const KeyInfo& entry)
{
    // 0 marks an unusable description; callers report it as an error.
    if (entry.count <= 0 || entry.size <= 0) return 0;
    size_t stride = 0;
    switch (entry.element_type) {
    case KEY_U8:
    case KEY_CHAR: stride = 1; break;
    case KEY_U16:
    case KEY_S16: stride = 2; break;
    case KEY_U32:
    case KEY_S32:
    case KEY_FLOAT: stride = 4; break;
    case KEY_DOUBLE: stride = 8; break;
    // Text elements share the member evenly: size 64 and count 4 give 16 bytes each.
    case KEY_TEXT: stride = static_cast<size_t>(entry.size / entry.count); break;
    case KEY_OBJECT: stride = entry.sub && entry.sub[0].struct_size > 0 ? static_cast<size_t>(entry.sub[0].struct_size) : 0; break;
    case KEY_TEXT_PTR:
    case KEY_OBJECT_PTR: {
        stride = static_cast<size_t>(entry.size / entry.count);
        // Each slot must hold a pointer, and an object pointer needs a sub-table with a record
        // size.
        if (stride < sizeof(void*)) return 0;
        if (entry.element_type == KEY_OBJECT_PTR && (!entry.sub || entry.sub[0].struct_size <= 0)) return 0;
        break;
    }
    default: return 0;
    }
    // The elements must fit the member: KEY_U32 with count 5 and size 16 needs 20 bytes, so it
    // gives 0.
    if (stride == 0 || stride * static_cast<size_t>(entry.count) > static_cast<size_t>(entry.size)) return 0;
    return stride;
}

// Describes one element as a member of its own: its offset from the array's start is stride x
// index, and its size is the stride. Its type comes from the array's element_type, and key, flag
// and sub-table come from the array entry.
KeyInfo element_entry(const KeyInfo& array, size_t stride, int index)
{
    KeyInfo element = {};
    element.struct_size = array.struct_size;
    element.type = array.element_type;
    element.key = array.key;
    element.flag = array.flag;
    element.offset = static_cast<int64_t>(stride) * index;
    element.size = static_cast<int32_t>(stride);
    element.sub = array.sub;
    return element;
}

double load_number(uint32_t type, const void* at)
{
    // The reverse of store_number, read at the member's own signed or unsigned width; an unknown
    // type reads 0.
    switch (type) {
    case KEY_U8:
    case KEY_CHAR: return *static_cast<const uint8_t*>(at);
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

bool replace_child(cJSON* parent, cJSON* old, cJSON* fresh)
{
    // The library's replacement by pointer leaves the new item without a name.
    if (old->string) {
        // The new item's own name is freed unless it is constant; the item then takes the old name
        // and its constant bit.
        if (fresh->string && !(fresh->type & cJSON_StringIsConst)) cJSON_free(fresh->string);
        fresh->string = old->string;
        fresh->type = (fresh->type & ~cJSON_StringIsConst) | (old->type & cJSON_StringIsConst);
        // Cleared so deleting the old item during the replacement cannot free the name now held by
        // the new one.
        old->string = nullptr;
    }
    return cJSON_ReplaceItemViaPointer(parent, old, fresh);
}

void Allocations::release()
{
    // Newest first: a pointer stored inside a sub-record is freed while that record still exists.
    // Releasing the record first would leave the later slots pointing into freed memory.
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
        // Each slot is nulled so the record keeps no pointer to freed memory after a failed
        // reading.
        free(**slot);
        **slot = nullptr;
    }
    slots.clear();
}

bool member_fits(const KeyInfo& entry)
{
    if (entry.size <= 0) return false;
    const size_t size = static_cast<size_t>(entry.size);
    switch (entry.type) {
    case KEY_U8:
    case KEY_CHAR: return true;
    case KEY_U16:
    case KEY_S16: return size >= 2;
    case KEY_U32:
    case KEY_S32:
    case KEY_FLOAT: return size >= 4;
    case KEY_DOUBLE: return size >= 8;
    case KEY_TEXT: return true;
    // An embedded record must fit inside the member's bytes.
    case KEY_OBJECT: return entry.sub && entry.sub[0].struct_size > 0 && entry.sub[0].struct_size <= entry.size;
    case KEY_ARRAY: return element_stride(entry) != 0;
    case KEY_TEXT_PTR: return size >= sizeof(void*);
    case KEY_OBJECT_PTR: return size >= sizeof(void*) && entry.sub && entry.sub[0].struct_size > 0;
    default: return false;
    }
}

int read_value(const KeyInfo& entry, const cJSON* item, void* at, bool lenient, bool element, Allocations& owned)
{
    // Arrays of arrays are refused; the codes are -14 for an element and -16 for a member.
    if (!member_fits(entry) || (element && entry.type == KEY_ARRAY)) return element ? -14 : -16;
    if (!accepts(entry.type, item)) {
        LOG_ERROR.format("check cjson type for obj fail ret:%d", -3);
        return -3;
    }
    uint8_t* bytes = static_cast<uint8_t*>(at);
    // JSON null is the empty value of each type.
    cJSON empty = {};
    // A null object or array goes on as an empty one. An empty object treats every key as missing
    // (strict: -2 unless flag is 1), and an empty array has 0 items (-6 unless flag is set).
    if (cJSON_IsNull(item)) {
        switch (entry.type) {
        case KEY_TEXT: bytes[0] = '\0'; return 0;
        case KEY_OBJECT: empty.type = cJSON_Object; break;
        case KEY_ARRAY: empty.type = cJSON_Array; break;
        case KEY_TEXT_PTR:
        case KEY_OBJECT_PTR: {
            void* none = nullptr;
            memcpy(bytes, &none, sizeof(none));
            return 0;
        }
        default:
            // A null number zeroes the whole member.
            memset(bytes, 0, static_cast<size_t>(entry.size));
            return 0;
        }
        item = &empty;
    }
    if (is_number_type(entry.type)) {
        // true stores 1, false stores 0.
        if (cJSON_IsBool(item)) store_number(entry.type, cJSON_IsTrue(item) ? 1 : 0, bytes);
        else store_number(entry.type, item->valuedouble, bytes);
        return 0;
    }
    switch (entry.type) {
    case KEY_TEXT: store_text(item, reinterpret_cast<char*>(bytes), static_cast<size_t>(entry.size)); return 0;
    // fill's own code is replaced: -12 for an element, -5 for a member.
    case KEY_OBJECT: return fill(entry.sub, item, bytes, lenient, owned) == 0 ? 0 : (element ? -12 : -5);
    case KEY_ARRAY: return read_array(entry, item, bytes, lenient, owned);
    case KEY_TEXT_PTR: {
        // A string without text still gets its own empty copy; -13 or -15 when memory runs out.
        char* copy = strdup(item->valuestring ? item->valuestring : "");
        if (!copy) return element ? -13 : -15;
        memcpy(bytes, &copy, sizeof(copy));
        // The slot is recorded so a later failure frees the copy.
        owned.slots.push_back(reinterpret_cast<void**>(bytes));
        return 0;
    }
    case KEY_OBJECT_PTR: {
        // Zeroed, and recorded before filling, so a failing fill still has it freed by release.
        void* sub_record = calloc(1, static_cast<size_t>(entry.sub[0].struct_size));
        if (!sub_record) return element ? -13 : -15;
        memcpy(bytes, &sub_record, sizeof(sub_record));
        owned.slots.push_back(reinterpret_cast<void**>(bytes));
        // fill's code is passed through unchanged, unlike the embedded object above.
        return fill(entry.sub, item, sub_record, lenient, owned);
    }
    default: return element ? -14 : -16;
    }
}

namespace {

int fill(const KeyInfo* table, const cJSON* json, void* record, bool lenient, Allocations& owned)
{
    uint8_t* base = static_cast<uint8_t*>(record);
    // The table ends at an entry with a null key.
    for (const KeyInfo* entry = table; entry->key; ++entry) {
        uint8_t* at = base + entry->offset;
        // The JSON library's plain lookup: keys match whatever their case.
        const cJSON* item = cJSON_GetObjectItem(json, entry->key);
        if (!item) {
            // A lenient reading leaves a missing member as it was. A strict one needs flag 1 and
            // then zeroes the member; any other flag fails with -2.
            if (lenient) continue;
            if (entry->flag != 1) return -2;
            if (!member_fits(*entry)) return -16;
            memset(at, 0, static_cast<size_t>(entry->size));
            continue;
        }
        int rc = read_value(*entry, item, at, lenient, false, owned);
        if (rc != 0) return rc;
    }
    return 0;
}

// A whole reading: what it allocated is freed again when it fails.
int fill_record(const KeyInfo* table, const cJSON* json, void* record, bool lenient)
{
    if (!table || !json || !record) return -1;
    Allocations owned;
    int rc = fill(table, json, record, lenient, owned);
    // On success the allocations belong to the record until JsonFreePtrMember.
    if (rc != 0) owned.release();
    return rc;
}

int free_members(const KeyInfo* table, uint8_t* base)
{
    // Walks the table as fill does, into embedded records and into arrays element by element,
    // freeing every non-null pointer member.
    for (const KeyInfo* entry = table; entry->key; ++entry) {
        uint8_t* at = base + entry->offset;
        KeyInfo one = *entry;
        size_t stride = 0;
        int elements = 1;
        if (entry->type == KEY_ARRAY) {
            stride = element_stride(*entry);
            // An unusable array description is skipped, as read_array would have refused it.
            if (stride == 0) continue;
            one = element_entry(*entry, stride, 0);
            elements = entry->count;
        }
        for (int i = 0; i < elements; ++i, at += stride) {
            if (one.type == KEY_OBJECT && one.sub) {
                free_members(one.sub, at);
            } else if (one.type == KEY_TEXT_PTR || one.type == KEY_OBJECT_PTR) {
                void* owned;
                memcpy(&owned, at, sizeof(owned));
                if (!owned) continue;
                if (one.type == KEY_TEXT_PTR) {
                    LOG_INFO.format("free [0x%08x]", static_cast<unsigned>(reinterpret_cast<uintptr_t>(owned)));
                } else if (one.sub) {
                    // A sub-record's own pointers are freed before the record itself.
                    free_members(one.sub, static_cast<uint8_t*>(owned));
                }
                free(owned);
                owned = nullptr;
                // The slot is nulled, so a second call finds nothing to free.
                memcpy(at, &owned, sizeof(owned));
            }
        }
    }
    return 0;
}

} // namespace
} // namespace json_map

int CJson2Obj(const KeyInfo* table, const cJSON* json, void* record)
{
    // Strict: missing keys follow their flag. The lenient call below skips them and takes objects
    // as indexed arrays.
    return json_map::fill_record(table, json, record, false);
}

int SubCjsonToObj(const KeyInfo* table, const cJSON* json, void* record)
{
    return json_map::fill_record(table, json, record, true);
}

int JsonString2Obj(const KeyInfo* table, const char* text, void* record)
{
    if (!table || !text || !record) return -1;
    cJSON* json = cJSON_Parse(text);
    if (!json) return -2;
    // Every text is copied by strdup, so the record keeps no pointer into the tree deleted next.
    int rc = CJson2Obj(table, json, record);
    cJSON_Delete(json);
    return rc;
}

int JsonFreePtrMember(const KeyInfo* table, void* record)
{
    if (!table || !record) return -1;
    return json_map::free_members(table, static_cast<uint8_t*>(record));
}

int CheckStringDigital(const char* text)
{
    // Null or empty text gives -1, and any non-digit gives -2: "-5" and "1a" both give -2.
    if (!text || !*text) return -1;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return -2;
    return 0;
}

int cJSON_GetSubArrayIndex(const cJSON* object, int n, cJSON** member, int* index)
{
    if (!object || !member || !index) return -1;
    cJSON* child = cJSON_GetArrayItem(object, n);
    if (!child) return -1;
    int rc = CheckStringDigital(child->string);
    if (rc != 0) {
        LOG_ERROR.format("check arry index fail ret:%d", rc);
        return rc;
    }
    // An index too large for an int lies past every array: it stays INT_MAX.
    int64_t value = 0;
    // Stops once the value reaches INT32_MAX: "007" gives 7, while "4294967296" reaches 4294967296
    // and is clamped.
    for (const char* c = child->string; *c && value < INT32_MAX; ++c) value = value * 10 + (*c - '0');
    *member = child;
    *index = static_cast<int>(value < INT32_MAX ? value : INT32_MAX);
    return 0;
}

int CheckArryIndexByKeyInfo(const KeyInfo* entry, int index, void* base, void** element)
{
    if (!entry || !base || !element || entry->type != KEY_ARRAY) return -1;
    size_t stride = json_map::element_stride(*entry);
    // The index must lie in 0 to count - 1, and the description must give a stride; the element
    // then lies at base + offset + stride x index, so offset 8, stride 4 and index 2 give base +
    // 16.
    if (stride == 0 || index < 0 || index >= entry->count) return -1;
    *element = static_cast<uint8_t*>(base) + entry->offset + static_cast<int64_t>(stride) * index;
    return 0;
}
