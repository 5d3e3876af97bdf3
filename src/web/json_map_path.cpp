// Sub-records named by dotted paths ("network.dns.1"), and walks over JSON
// trees and key-info chains.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/json_map.h"
#include "web/json_map_internal.h"
#include "log/Logging.h"

namespace {

// The longest path component (a key or an index).
constexpr size_t kComponent = 128;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The visitor IterateKeyInfoFree passes to IteratesInfo; it always returns 0, so every node is
// freed.
int free_node(KeyInfoNode* node, void*)
{
    free(node);
    return 0;
}

// The member of an object by name (whatever its case, as a record is
// read), the element of an array by a decimal index; null when there is none.
cJSON* child_named(cJSON* parent, const char* component)
{
    if (cJSON_IsArray(parent)) {
        // Only digits, and at most 9 of them, so atoi cannot overflow an int. An index past the
        // end makes cJSON_GetArrayItem return null.
        if (CheckStringDigital(component) != 0 || strlen(component) > 9) return nullptr;
        return cJSON_GetArrayItem(parent, atoi(component));
    }
    return cJSON_IsObject(parent) ? cJSON_GetObjectItem(parent, component) : nullptr;
}

// Puts `fresh` in the place of `old` (a child of parent), or adds it: as a
// new member, or as the element just past an array's end. False when it
// cannot.
bool put_child(cJSON* parent, const char* component, cJSON* old, cJSON* fresh)
{
    if (old) return json_map::replace_child(parent, old, fresh);
    if (cJSON_IsObject(parent)) return cJSON_AddItemToObject(parent, component, fresh);
    // Only the element just past the end can be added: in an array of 3, "3" appends, while "5"
    // fails.
    if (cJSON_IsArray(parent) && CheckStringDigital(component) == 0 && strlen(component) <= 9 &&
        atoi(component) == cJSON_GetArraySize(parent))
        return cJSON_AddItemToArray(parent, fresh);
    return false;
}

// The JSON item at `path` below json; null when there is none.
const cJSON* item_at(const cJSON* json, const char* path)
{
    char component[kComponent];
    cJSON* at = const_cast<cJSON*>(json);
    // The walk ends when the last component has been used (rest is null) or a step finds nothing
    // (at is null). A malformed component returns null.
    for (const char* rest = path; rest && at;) {
        if (GetSubKey(component, sizeof(component), &rest, rest) != 0) return nullptr;
        at = child_named(at, component);
    }
    return at;
}

// The member a path names in a record, with the chain that found it.
struct PathMember {
    PathMember() = default;
    // Not copyable, so the chain is freed exactly once, by the destructor.
    PathMember(const PathMember&) = delete;
    PathMember& operator=(const PathMember&) = delete;
    ~PathMember() { IterateKeyInfoFree(chain); }

    KeyInfoNode* chain = nullptr;
    void* member = nullptr;
    const KeyInfo* entry = nullptr;
};

// 0; GetSubKeyInfo's error (printed with `info_error`), or -1 when a record
// pointer on the way is null.
int find_path_member(const KeyInfo* table, const char* path, void* record, const char* info_error, PathMember* found)
{
    int rc = GetSubKeyInfo(table, path, &found->chain);
    if (rc != 0) {
        LOG_ERROR.format(info_error, rc);
        return rc;
    }
    // The chain stays in found even on failure, for the destructor. entry points into a chain
    // node, so it is valid only while found lives.
    return SubKeyInfoTraverse(found->chain, record, &found->member, &found->entry);
}

} // namespace

char* SkipSpace(char* text)
{
    if (!text) return nullptr;
    while (is_blank(*text)) ++text;
    size_t length = strlen(text);
    while (length > 0 && is_blank(text[length - 1])) text[--length] = '\0';
    return text;
}

int GetSubKey(char* out, size_t out_size, const char** rest, const char* path)
{
    if (!out || out_size == 0 || !rest || !path) return -1;
    // Only the text up to the first dot is taken: " net . dns" gives "net", and rest then points
    // at " dns". "a..b" yields an empty second component and fails.
    const char* dot = strchr(path, '.');
    size_t length = dot ? static_cast<size_t>(dot - path) : strlen(path);
    while (length > 0 && is_blank(*path)) {
        ++path;
        --length;
    }
    while (length > 0 && is_blank(path[length - 1])) --length;
    // One byte is kept for the terminator, so with 128 bytes a component has at most 127
    // characters.
    if (length == 0 || length >= out_size) return -1;
    memcpy(out, path, length);
    out[length] = '\0';
    *rest = dot ? dot + 1 : nullptr;
    return 0;
}

int GetSubKeyInfo(const KeyInfo* table, const char* path, KeyInfoNode** chain)
{
    if (!table || !path || !chain) return -1;
    *chain = nullptr;
    KeyInfoNode** tail = chain;
    // This points into the last copied node, not into the table, so an array element's entry can
    // be looked into even though it exists only in the chain.
    const KeyInfo* current = nullptr; // the entry the last component named
    char component[kComponent];
    int rc = 0;
    for (const char* rest = path; rest && rc == 0;) {
        if (GetSubKey(component, sizeof(component), &rest, rest) != 0) {
            rc = -2;
            break;
        }
        KeyInfoNode node = {};
        node.index = -1;
        // After an array, the component must be an index below count: with count 4, "0" to "3" are
        // accepted and "4" fails.
        if (current && current->type == KEY_ARRAY) {
            // An element of the array the last component named.
            size_t stride = json_map::element_stride(*current);
            if (stride == 0 || CheckStringDigital(component) != 0 || strlen(component) > 9 ||
                atoi(component) >= current->count) {
                rc = -2;
                break;
            }
            node.index = atoi(component);
            node.info = json_map::element_entry(*current, stride, node.index);
        } else {
            // After a member that is neither a record nor an array (a number, say), in is null,
            // nothing is found and the path fails with -2.
            const KeyInfo* in = !current ? table
                                : current->type == KEY_OBJECT || current->type == KEY_OBJECT_PTR ? current->sub
                                                                                               : nullptr;
            const KeyInfo* found = nullptr;
            for (const KeyInfo* entry = in; entry && entry->key && !found; ++entry)
                if (strcasecmp(entry->key, component) == 0) found = entry;
            if (!found) {
                rc = -2;
                break;
            }
            node.info = *found;
        }
        // node was zero-initialised, so the copy's next is null and ends the chain.
        auto* copy = static_cast<KeyInfoNode*>(malloc(sizeof(KeyInfoNode)));
        if (!copy) {
            rc = -3;
            break;
        }
        *copy = node;
        *tail = copy;
        tail = &copy->next;
        current = &copy->info;
    }
    if (rc == -2) LOG_ERROR.format("sub path error");
    if (rc != 0) {
        // A partly built chain is freed, so the caller gets nothing on failure.
        IterateKeyInfoFree(*chain);
        *chain = nullptr;
    }
    return rc;
}

int IteratesInfo(KeyInfoNode* chain, int (*visit)(KeyInfoNode* node, void* context), void* context)
{
    if (!visit) return -1;
    while (chain) {
        // next is read before the call because the visitor may free the node.
        KeyInfoNode* next = chain->next; // the visitor may free the node
        int rc = visit(chain, context);
        if (rc < 0) return rc;
        chain = next;
    }
    return 0;
}

int IterateKeyInfoFree(KeyInfoNode* chain)
{
    int rc = IteratesInfo(chain, free_node, nullptr);
    if (rc != 0) LOG_ERROR.format("iterates free fun fail ret:%d", rc);
    return rc;
}

int SubKeyInfoTraverse(const KeyInfoNode* chain, void* record, void** member, const KeyInfo** entry)
{
    if (!chain || !record || !member || !entry) return -1;
    uint8_t* at = static_cast<uint8_t*>(record);
    for (const KeyInfoNode* node = chain; node; node = node->next) {
        // Offsets add up along the chain: an array at offset 16 whose element entry has offset 16
        // puts that element at record+32.
        at += node->info.offset;
        // A record pointer is followed only when more components follow it. For the last
        // component, the address of the pointer member itself is returned. memcpy reads the
        // pointer whatever its alignment.
        if (node->next && node->info.type == KEY_OBJECT_PTR) {
            void* sub_record;
            memcpy(&sub_record, at, sizeof(sub_record));
            if (!sub_record) return -1;
            at = static_cast<uint8_t*>(sub_record);
        }
        *entry = &node->info;
    }
    *member = at;
    return 0;
}

int PathToCjson(cJSON* json, const char* path, cJSON* item)
{
    if (!json || !path || !item) {
        // The item is deleted even here, so the caller never owns it once it has been passed in.
        cJSON_Delete(item);
        return -1;
    }
    char component[kComponent];
    cJSON* parent = json;
    for (const char* rest = path; rest;) {
        // A bad component stops the walk, and the item is deleted below.
        if (GetSubKey(component, sizeof(component), &rest, rest) != 0) break;
        cJSON* child = child_named(parent, component);
        if (!rest) {
            // The end of the path: the item replaces what was there.
            if (put_child(parent, component, child, item)) return 0;
            break;
        }
        // A missing step, or a value that is neither object nor array, is replaced by an empty
        // object: "a.b" where a is 5 turns a into {} and then adds b.
        if (!cJSON_IsObject(child) && !cJSON_IsArray(child)) {
            cJSON* made = cJSON_CreateObject();
            // put_child fails, for instance, when the parent is an array and the index is not its
            // end; the unlinked object is deleted.
            if (!made || !put_child(parent, component, child, made)) {
                cJSON_Delete(made);
                break;
            }
            child = made;
        }
        parent = child;
    }
    cJSON_Delete(item);
    return -1;
}

int SubObj2SubCjson(const KeyInfo* table, const char* path, cJSON* json, const void* record)
{
    if (!table || !path || !json || !record) {
        LOG_ERROR.format("subobj2subcjson para error");
        return -1;
    }
    PathMember found;
    // The record is only read here; the cast fits find_path_member's signature.
    int rc = find_path_member(table, path, const_cast<void*>(record), "subobj2subcjson get sub key info error ret:%d\n",
                              &found);
    if (rc != 0) return rc;
    cJSON* item = json_map::member_to_json(*found.entry, found.member, false, &rc);
    if (!item) {
        LOG_ERROR.format("subobj2subcjson obj2cjson error ret:%d", rc);
        return rc;
    }
    // PathToCjson owns the item whether it succeeds or fails.
    return PathToCjson(json, path, item);
}

int SubCjson2SubObj(const KeyInfo* table, const char* path, const cJSON* json, void* record)
{
    if (!table || !path || !json || !record) {
        LOG_ERROR.format("subcjson2subobj para error");
        return -1;
    }
    PathMember found;
    int rc = find_path_member(table, path, record, "subcjson2subobj get sub key info error ret:%d \n", &found);
    if (rc != 0) return rc;
    // The same path is looked up in the JSON tree; object steps match names whatever their case.
    const cJSON* item = item_at(json, path);
    json_map::Allocations owned;
    // The read is lenient; a path with no JSON item gives -2.
    rc = item ? json_map::read_value(*found.entry, item, found.member, true, false, owned) : -2;
    if (rc != 0) {
        // Text and records this read allocated are freed, and their pointers set to null.
        owned.release();
        LOG_ERROR.format("subcjson2obj cjson2obj error ret:%d", rc);
    }
    return rc;
}

int ParseSubPath(cJSON* json, const char* prefix, CjsonVisitor visit, void* context)
{
    if (!json || !prefix || !visit) return -1;
    int index = 0;
    // index counts the children and names the elements of arrays.
    for (cJSON* child = json->child; child; child = child->next, ++index) {
        std::string path = prefix;
        if (!path.empty()) path += '.';
        // Array elements are named by position, object members by name; a child without a name
        // adds nothing after the dot.
        if (cJSON_IsArray(json)) path += std::to_string(index);
        else path += child->string ? child->string : "";
        int rc = visit(path.c_str(), child, context);
        // A parent is visited before its members; a negative result from the visit or from deeper
        // levels stops the whole walk.
        if (rc >= 0 && (cJSON_IsObject(child) || cJSON_IsArray(child))) rc = ParseSubPath(child, path.c_str(), visit, context);
        if (rc < 0) return rc;
    }
    return 0;
}

int CjsonTraverse(cJSON* json, CjsonVisitor visit, void* context)
{
    // An empty prefix keeps a leading dot off the top-level paths.
    int rc = ParseSubPath(json, "", visit, context);
    if (rc < 0) LOG_ERROR.format("cjson traverse fail:%d", rc);
    return rc;
}

int cJSON_DelItemOfArray(cJSON* parent, cJSON* item)
{
    if (!parent || !item) return -1;
    // Membership is checked first, so only a real child of parent is detached and deleted.
    for (cJSON* child = parent->child; child; child = child->next) {
        if (child == item) {
            cJSON_Delete(cJSON_DetachItemViaPointer(parent, item));
            return 0;
        }
    }
    return -1;
}
