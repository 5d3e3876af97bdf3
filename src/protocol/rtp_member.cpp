// Members of an RTP session (reference counted) and the lists holding them.
#include "protocol/rtp_session_internal.h"

#include <cstdlib>
#include <cstring>

// The caller holds the first reference, and calloc leaves every SDES item empty.
rtp_member_t* rtp_member_create(uint32_t ssrc)
{
    auto* m = static_cast<rtp_member_t*>(calloc(1, sizeof(rtp_member_t)));
    if (!m) return nullptr;
    m->ref = 1;
    m->ssrc = ssrc;
    m->rtp_probation = 2;
    return m;
}

void rtp_member_addref(rtp_member_t* member)
{
    ++member->ref;
}

// Accepts null, and frees the SDES text only when the last reference goes.
void rtp_member_release(rtp_member_t* member)
{
    if (!member || --member->ref > 0) return;
    for (auto& item : member->sdes) free(item.data);
    free(member);
}

int rtp_member_setvalue(rtp_member_t* member, int item, const uint8_t* data, int bytes)
{
    // Lengths stop at 255 because len is a uint8_t.
    if (item < 0 || item >= RTP_SDES_ITEMS || bytes < 0 || bytes > 255) return -1;
    auto& sdes = member->sdes[item];
    // Kept with a terminator, so that names read as text.
    auto* grown = static_cast<uint8_t*>(realloc(sdes.data, bytes + 1));
    if (!grown) return -1;
    sdes.data = grown;
    if (bytes) memcpy(sdes.data, data, bytes);
    sdes.data[bytes] = 0;
    sdes.pt = static_cast<uint8_t>(item);
    sdes.len = static_cast<uint8_t>(bytes);
    return 0;
}

// A new list uses its inline array, which holds 2 members, so no allocation is needed.
void rtp_member_list_init(rtp_member_list_t* list)
{
    memset(list, 0, sizeof(*list));
    list->capacity = 2;
    list->members = list->inline_members;
}

// Drops the list's reference on each member and leaves the list empty and reusable.
void rtp_member_list_free(rtp_member_list_t* list)
{
    for (int i = 0; i < list->count; ++i) rtp_member_release(list->members[i]);
    if (list->members != list->inline_members) free(list->members);
    rtp_member_list_init(list);
}

// Returns the first match without adding a reference.
rtp_member_t* rtp_member_list_find(rtp_member_list_t* list, uint32_t ssrc)
{
    for (int i = 0; i < list->count; ++i)
        if (list->members[i]->ssrc == ssrc) return list->members[i];
    return nullptr;
}

rtp_member_t* rtp_member_list_get(rtp_member_list_t* list, int index)
{
    return index >= 0 && index < list->count ? list->members[index] : nullptr;
}

// Grows by 8 (2, 10, 18 and so on); the first growth copies the inline array to the heap, and
// realloc handles each growth after that. The list takes its own reference, so the caller keeps
// theirs.
int rtp_member_list_add(rtp_member_list_t* list, rtp_member_t* member)
{
    if (list->count == list->capacity) {
        int capacity = list->capacity + 8;
        rtp_member_t** grown;
        if (list->members == list->inline_members) {
            grown = static_cast<rtp_member_t**>(malloc(capacity * sizeof(rtp_member_t*)));
            if (grown) memcpy(grown, list->inline_members, sizeof(list->inline_members));
        } else {
            grown = static_cast<rtp_member_t**>(realloc(list->members, capacity * sizeof(rtp_member_t*)));
        }
        if (!grown) return -12;
        list->members = grown;
        list->capacity = capacity;
    }
    rtp_member_addref(member);
    list->members[list->count++] = member;
    return 0;
}

// Removes only the first match, shifting the rest down to keep their order; returns -1 when no
// member matches.
int rtp_member_list_delete(rtp_member_list_t* list, uint32_t ssrc)
{
    for (int i = 0; i < list->count; ++i) {
        if (list->members[i]->ssrc != ssrc) continue;
        rtp_member_t* m = list->members[i];
        memmove(list->members + i, list->members + i + 1, (list->count - i - 1) * sizeof(rtp_member_t*));
        --list->count;
        rtp_member_release(m);
        return 0;
    }
    return -1;
}
