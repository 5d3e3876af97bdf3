/*
 * MppPacket handles are PacketRecord objects of two kinds. mpp_packet_init borrows the caller's
 * bytes, and deinit leaves them alone because the record deletes only itself and its vector.
 * packet_record_own moves the bytes into the record, so they are freed with it. In both kinds,
 * data and size span the whole buffer, while pos and length mark the part handed over;
 * packet_bytes checks that this part lies inside.
 */
#include <new>

#include "mpp/mpp_records.h"

namespace {

struct PacketRecord {
    void* data = nullptr;
    size_t size = 0;
    void* pos = nullptr;
    size_t length = 0;
    std::vector<uint8_t> owned; // the bytes of an encoder's packet
    int64_t pts = 0;
};

PacketRecord* record_of(MppPacket packet) { return static_cast<PacketRecord*>(packet); }

} // namespace

MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size)
{
    if (!packet) return MPP_ERR_NULL_PTR;
    // pos starts at data and length at size, so the whole buffer is handed over until the caller
    // narrows it.
    auto* record = new (std::nothrow) PacketRecord{data, size, data, size, {}, 0};
    *packet = record;
    return record ? MPP_OK : MPP_ERR_MALLOC;
}

MppPacket packet_record_own(std::vector<uint8_t>&& bytes, int64_t pts)
{
    auto* record = new (std::nothrow) PacketRecord;
    if (!record) return nullptr;
    record->pts = pts;
    record->owned = std::move(bytes);
    // The pointers are taken after the move, so they point into the record's own vector. For an
    // empty vector, size and length are 0.
    record->data = record->pos = record->owned.data();
    record->size = record->length = record->owned.size();
    return record;
}

MPP_RET mpp_packet_deinit(MppPacket* packet)
{
    if (!packet || !*packet) return MPP_ERR_NULL_PTR;
    delete record_of(*packet);
    *packet = nullptr;
    return MPP_OK;
}

void mpp_packet_set_data(MppPacket packet, void* data)
{
    if (packet) record_of(packet)->data = data;
}

void mpp_packet_set_size(MppPacket packet, size_t size)
{
    if (packet) record_of(packet)->size = size;
}

void mpp_packet_set_pos(MppPacket packet, void* pos)
{
    if (packet) record_of(packet)->pos = pos;
}

void mpp_packet_set_length(MppPacket packet, size_t length)
{
    if (packet) record_of(packet)->length = length;
}

void* mpp_packet_get_pos(const MppPacket packet) { return packet ? record_of(packet)->pos : nullptr; }

size_t mpp_packet_get_length(const MppPacket packet) { return packet ? record_of(packet)->length : 0; }

int64_t mpp_packet_get_pts(const MppPacket packet) { return packet ? record_of(packet)->pts : 0; }

bool packet_bytes(const MppPacket packet, const uint8_t** bytes, size_t* length)
{
    if (!packet) return false;
    const PacketRecord* p = static_cast<const PacketRecord*>(packet);
    auto* data = static_cast<const uint8_t*>(p->data);
    auto* pos = static_cast<const uint8_t*>(p->pos);
    if (p->length == 0) {
        *bytes = pos;
        *length = 0;
        return true;
    }
    if (!data || !pos || pos < data) return false;
    size_t offset = static_cast<size_t>(pos - data);
    // Subtracting instead of adding cannot overflow. With size 100 and pos 90 bytes in, a length
    // of 20 is refused because 20 > 100 - 90.
    if (offset > p->size || p->length > p->size - offset) return false;
    *bytes = pos;
    *length = p->length;
    return true;
}
