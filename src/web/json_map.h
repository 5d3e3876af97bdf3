#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

// Records turned to and from JSON objects by a table of their members: each
// entry names the member's key, its type, whether it may be missing, where
// it lies in the record and how large it is. A table ends at an entry whose
// key is null ({}).
//
// Every copy into a record is bounded by the member's size; an array member
// takes at most `count` elements and no more than its `size` holds. Text and
// records reached through pointer members (types 12 and 13) are allocated
// with malloc and owned by the record: JsonFreePtrMember frees them. A
// conversion that fails frees what it allocated and leaves those pointers
// null; the rest of the record is then to be discarded.
//
// Functions return 0 on success and a negative code on failure.

enum KeyType : uint32_t {
    KEY_U8 = 1,
    KEY_U16 = 2,
    KEY_U32 = 3,
    KEY_CHAR = 4,  // 8-bit character, written as an unsigned number
    KEY_S16 = 5,
    KEY_S32 = 6,
    KEY_FLOAT = 7,
    KEY_DOUBLE = 8,
    KEY_TEXT = 9,        // text held in the record, `size` bytes with its terminator
    KEY_OBJECT = 10,     // nested record held in the record, described by `sub`
    KEY_ARRAY = 11,      // `count` elements of `element_type` held in the record
    KEY_TEXT_PTR = 12,   // char* owned by the record, null allowed
    KEY_OBJECT_PTR = 13, // pointer to a record of `sub` owned by the record
};

struct KeyInfo {
    int32_t struct_size; // size of the record the table describes (the stride of arrays of it)
    uint32_t type;       // KeyType
    const char* key;     // JSON member name; null ends the table
    int32_t flag;        // 1: may be missing, 0: required
    int64_t offset;      // byte offset of the member in the record
    int32_t size;        // the member's size in bytes (whole array; text buffer)
    const KeyInfo* sub;  // table of a nested record (types 10 and 13, and arrays of them)
    int32_t count;       // elements of an array member
    uint32_t element_type; // KeyType of an array's elements
};

// ---- Whole records.

// Parses `text` and fills the record (strict mode). -1 for a null argument,
// -2 when the text is not JSON, else CJson2Obj's result.
int JsonString2Obj(const KeyInfo* table, const char* text, void* record);
// The record as formatted JSON text, members in table order; the caller
// frees it with cJSON_free. Null on any failure.
char* JsonObj2String(const KeyInfo* table, const void* record);

// Fills the record from a JSON object. Strict: a missing required member
// fails (-2), a missing optional one is zeroed; a JSON type that does not
// fit the member fails (-3).
int CJson2Obj(const KeyInfo* table, const cJSON* json, void* record);
// Lenient: missing members are skipped (the record keeps them), and an
// array member may come as an object whose members are named by decimal
// indexes, each stored at its index.
int SubCjsonToObj(const KeyInfo* table, const cJSON* json, void* record);
// Adds one member per table entry to the JSON object.
int Obj2CJson(const KeyInfo* table, cJSON* json_object, const void* record);
// Updates an existing JSON tree from the record: present members take the
// record's values (arrays and nested objects element by element, index-keyed
// objects by their index names), missing ones are added as by Obj2CJson.
int SubCjsonFromObj(const KeyInfo* table, cJSON* json, const void* record);
// Frees every pointer member (types 12 and 13, also inside nested records
// and arrays) and clears it.
int JsonFreePtrMember(const KeyInfo* table, void* record);

// ---- Files.

// Reads the whole file and fills the record (strict mode); -1 for a null
// argument, else LoadFile2CJson's error or CJson2Obj's result.
int JsonFile2Obj(const char* path, const KeyInfo* table, void* record);
// Writes the record as formatted JSON; SaveCJson2File's result, -1 for a
// null argument, or the conversion's error.
int JsonObj2File(const char* path, const KeyInfo* table, const void* record);
// The file's JSON tree (the caller deletes it), or null with *error set: -1
// no path, -2 cannot open, -3 no memory (or larger than 16 MiB), -4 short
// read, -5 not JSON.
cJSON* LoadFile2CJson(const char* path, int* error);
// 0; -1 for a null argument, -2 when printing fails, -3 when the file
// cannot be opened, -4 on a short write.
int SaveCJson2File(const char* path, const cJSON* json);

// ---- Paths: keys joined by dots, array elements by their decimal index.

// The path's first component, blanks trimmed, into out (out_size bytes);
// *rest points past its dot, or is null after the last one. 0, or -1 for an
// empty component or one that does not fit.
int GetSubKey(char* out, size_t out_size, const char** rest, const char* path);
// `text` without the spaces and tabs at its start and end, in place.
char* SkipSpace(char* text);

// One step of a path through the tables: a copy of the entry passed, or
// for an array element an entry describing the element (its type, size,
// sub-table, and its offset from the array's start), with the index.
struct KeyInfoNode {
    KeyInfo info;
    int32_t index; // the element's index; -1 for a member
    KeyInfoNode* next;
};
// The chain of entries the path passes (freed with IterateKeyInfoFree). 0,
// or -1 for a null argument, -2 for a component without an entry ("sub
// path error "), -3 for no memory.
int GetSubKeyInfo(const KeyInfo* table, const char* path, KeyInfoNode** chain);
// Calls visit for each node in order (it may free the node); stops at the
// first negative result and returns it.
int IteratesInfo(KeyInfoNode* chain, int (*visit)(KeyInfoNode* node, void* context), void* context);
// Frees a chain.
int IterateKeyInfoFree(KeyInfoNode* chain);
// Follows a chain through the record (into records behind type-13
// pointers): the address of the member the path names and its entry. 0, or
// -1 when a pointer on the way is null.
int SubKeyInfoTraverse(const KeyInfoNode* chain, void* record, void** member, const KeyInfo** entry);

// The member the path names, written into the JSON tree at that path (the
// objects on the way made as needed; index components as index-keyed
// members).
int SubObj2SubCjson(const KeyInfo* table, const char* path, cJSON* json, const void* record);
// The member the path names, read from the JSON tree at that path.
int SubCjson2SubObj(const KeyInfo* table, const char* path, const cJSON* json, void* record);
// Hangs `item` at `path` below json, making the objects on the way and
// replacing what was there. The tree owns the item on success; on failure
// the item is deleted. 0, or -1.
int PathToCjson(cJSON* json, const char* path, cJSON* item);
// Calls visit with each member's dotted path (array elements by index),
// parents before their members; stops at the first negative result ("cjson
// traverse fail:%d") and returns it.
using CjsonVisitor = int (*)(const char* path, cJSON* item, void* context);
int CjsonTraverse(cJSON* json, CjsonVisitor visit, void* context);
int ParseSubPath(cJSON* json, const char* prefix, CjsonVisitor visit, void* context);

// ---- Helpers.

// Unlinks `item` from `parent` and deletes it. 0, or -1 when it is not a child.
int cJSON_DelItemOfArray(cJSON* parent, cJSON* item);
// The address of element `index` of the array member `entry` in the record
// at `base`. 0, or -1 when the index is outside the array.
int CheckArryIndexByKeyInfo(const KeyInfo* entry, int index, void* base, void** element);
// Sets the JSON number from the member of `type` (1 to 8) at `member`. 0, or -1.
int CjsonNumberSet(cJSON* item, uint32_t type, const void* member);
// 0 for a non-empty string of decimal digits, -1 for an empty one, -2 otherwise.
int CheckStringDigital(const char* text);
// The n-th member of an object and the index its name gives. 0, or
// CheckStringDigital's code when the name is not a decimal index (or too
// large for one), -1 when there is no n-th member.
int cJSON_GetSubArrayIndex(const cJSON* object, int n, cJSON** member, int* index);
