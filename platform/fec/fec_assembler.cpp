#include "fec/fec_assembler.h"

#include <cstring>
#include <utility>

namespace {

// Frames under assembly at once; a newer one pushes the oldest out.
constexpr size_t kWindow = 3;
// A frame this far behind the last one delivered means the sender started
// its numbering over.
constexpr int32_t kRestartGap = 1024;

int32_t serial_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

} // namespace

void FecFrame::make_room(size_t size)
{
    if (size <= capacity_) return;
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity_ = size;
}

void FecFrame::release()
{
    bytes_.reset();
    capacity_ = 0;
}

FecAssembler::FecAssembler(int kind, size_t max_length, size_t headroom)
    : kind_(kind), max_length_(max_length < kFecMaxFrame ? max_length : kFecMaxFrame), headroom_(headroom)
{
}

void FecAssembler::reset()
{
    pending_.clear();
    pending_.shrink_to_fit();
    spare_ = Assembly();
    delivered_any_ = false;
}

void FecAssembler::keep(Assembly& a)
{
    if (a.data.capacity() > spare_.data.capacity()) std::swap(spare_.data, a.data);
    a.data.release();
    spare_.have.swap(a.have);
    spare_.parity.swap(a.parity);
}

FecAssembler::Assembly FecAssembler::fresh(const FecSliceHeader& h)
{
    Assembly a;
    a.shape = h;
    a.shape.index = 0;
    a.shape.parity = false;
    std::swap(a.data, spare_.data);
    a.data.make_room(headroom_ + size_t{h.count} * h.slice_size);
    a.have.swap(spare_.have);
    a.have.assign(h.count, 0);
    a.parity.swap(spare_.parity);
    a.parity.clear();
    return a;
}

void FecAssembler::give_up(Assembly& a)
{
    ++stats_.dropped;
    if (on_drop) on_drop(a.shape.frame, a.shape.count - a.have_count, a.shape.count);
    keep(a);
}

// The assembly of the datagram's frame, made when new; null when the frame is
// older than every frame the window still holds.
FecAssembler::Assembly* FecAssembler::assembly_for(const FecSliceHeader& h)
{
    auto it = pending_.begin();
    while (it != pending_.end() && serial_diff(it->shape.frame, h.frame) < 0) ++it;
    if (it != pending_.end() && it->shape.frame == h.frame) return &*it;
    if (pending_.size() >= kWindow) {
        if (it == pending_.begin()) return nullptr;
        give_up(pending_.front());
        pending_.pop_front();
        it = pending_.begin();
        while (it != pending_.end() && serial_diff(it->shape.frame, h.frame) < 0) ++it;
    }
    return &*pending_.insert(it, fresh(h));
}

int FecAssembler::write(const uint8_t* datagram, size_t length, FecFrame& frame, size_t& frame_length)
{
    FecSliceHeader h;
    if (fec_read_header(datagram, length, h) != 0 || h.kind != kind_ || h.length > max_length_) {
        ++stats_.malformed;
        return -1;
    }
    if (delivered_any_) {
        int32_t behind = serial_diff(h.frame, last_delivered_);
        if (behind <= 0 && behind > -kRestartGap) return 0; // a late copy of a frame done
        if (behind <= 0) { // the sender started over
            pending_.clear();
            delivered_any_ = false;
        }
    }
    Assembly* a = assembly_for(h);
    if (!a) return 0; // older than all the window holds: too late
    if (h.count != a->shape.count || h.slice_size != a->shape.slice_size || h.length != a->shape.length) {
        ++stats_.malformed;
        return -1;
    }
    const uint8_t* payload = datagram + kFecHeaderSize;
    const size_t size = a->shape.slice_size;
    uint8_t* slices = a->data.data() + headroom_;
    if (h.parity) {
        a->parity.assign(payload, payload + size);
    } else if (!a->have[h.index]) {
        // A short last slice is padded as the sender padded it for the
        // parity, which a rebuild XORs over whole slices.
        uint8_t* slot = slices + size_t{h.index} * size;
        const size_t carried = fec_slice_payload(h);
        memcpy(slot, payload, carried);
        memset(slot + carried, 0, size - carried);
        a->have[h.index] = 1;
        ++a->have_count;
    }
    const uint32_t count = a->shape.count;
    if (a->have_count < count && (a->parity.empty() || a->have_count + 1u < count)) return 0;
    if (a->have_count < count) {
        // The one missing data slice is the parity slice XOR all the others.
        for (size_t m = 0; m < count; ++m) {
            if (a->have[m]) continue;
            uint8_t* out = slices + m * size;
            memcpy(out, a->parity.data(), size);
            for (size_t i = 0; i < count; ++i) {
                if (i == m) continue;
                const uint8_t* slice = slices + i * size;
                for (size_t k = 0; k < size; ++k) out[k] ^= slice[k];
            }
            a->have[m] = 1;
            ++a->have_count;
            break;
        }
        ++stats_.rebuilt;
    }
    // Older frames will not be finished now.
    while (&pending_.front() != a) {
        give_up(pending_.front());
        pending_.pop_front();
    }
    std::swap(frame, a->data);
    keep(*a);
    frame_length = a->shape.length;
    last_delivered_ = a->shape.frame;
    delivered_any_ = true;
    pending_.pop_front();
    ++stats_.frames;
    return 1;
}
