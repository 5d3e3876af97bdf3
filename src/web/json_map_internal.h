#pragma once
// What the JSON mapping's reading, writing and path code share.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "web/json_map.h"

namespace json_map {

inline bool is_number_type(uint32_t type) { return type >= KEY_U8 && type <= KEY_DOUBLE; }

// Whether the entry's size holds a member of its type (and an array its
// elements); a table entry that does not is never used.
bool member_fits(const KeyInfo& entry);
// Bytes one element of the array entry takes; 0 when the entry cannot be
// used: an element type that cannot be an element, no elements, a slot too
// small for its element, or `count` elements that do not fit in `size`.
size_t element_stride(const KeyInfo& entry);
// The entry that describes element `index` of an array entry (offset from
// the array's start); the stride must be element_stride's.
KeyInfo element_entry(const KeyInfo& array, size_t stride, int index);

// Puts `fresh` in the place of `old`, a child of parent, under old's name.
bool replace_child(cJSON* parent, cJSON* old, cJSON* fresh);

// The member of a number type at `at`, as JSON writes it.
double load_number(uint32_t type, const void* at);

// The pointer members a reading allocated, freed again when it fails.
struct Allocations {
    std::vector<void**> slots;
    void release();
};

// Reads one member from its JSON item (not null-checked: a missing member
// is the caller's) into `at`. `element` selects the error codes of array
// elements. 0, or the negative code of the failure.
int read_value(const KeyInfo& entry, const cJSON* item, void* at, bool lenient, bool element, Allocations& owned);

// The JSON item of one member, or null with *error set.
cJSON* member_to_json(const KeyInfo& entry, const void* at, bool element, int* error);

} // namespace json_map
