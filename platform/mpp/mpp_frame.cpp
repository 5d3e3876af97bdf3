/*
 * MppFrame handles are FrameRecord objects behind a void pointer. mpp_frame_init or
 * frame_record_make creates one, the setters and getters work on its fields, and mpp_frame_deinit
 * frees it. Every accessor accepts a null handle: a setter then does nothing, and a getter returns
 * 0, null or MPP_FMT_YUV420SP, which are the record's own defaults. A frame holds one reference on
 * its buffer. It gains that reference in frame_record_make or mpp_frame_set_buffer, and gives it
 * back when the buffer is replaced or the frame is deinitialised.
 */
#include <new>

#include "mpp/mpp_records.h"

namespace {

const FrameRecord* record_of(const MppFrame frame) { return static_cast<const FrameRecord*>(frame); }
FrameRecord* writable(MppFrame frame) { return static_cast<FrameRecord*>(frame); }

} // namespace

FrameRecord* frame_record_make(const FrameRecord& fields, MppBuffer buffer)
{
    // Every field of `fields` is copied, its buffer included. The buffer is then set again below,
    // so the hold it gains is taken here rather than carried over from the copy.
    auto* frame = new (std::nothrow) FrameRecord(fields);
    if (!frame) return nullptr;
    frame->buffer = buffer;
    if (buffer) mpp_buffer_inc_ref(buffer);
    return frame;
}

MPP_RET mpp_frame_init(MppFrame* frame)
{
    if (!frame) return MPP_ERR_NULL_PTR;
    *frame = frame_record_make(FrameRecord{}, nullptr);
    return *frame ? MPP_OK : MPP_ERR_MALLOC;
}

void mpp_frame_set_width(MppFrame frame, uint32_t width)
{
    if (frame) writable(frame)->width = width;
}
void mpp_frame_set_height(MppFrame frame, uint32_t height)
{
    if (frame) writable(frame)->height = height;
}
void mpp_frame_set_hor_stride(MppFrame frame, uint32_t stride)
{
    if (frame) writable(frame)->hor_stride = stride;
}
void mpp_frame_set_ver_stride(MppFrame frame, uint32_t stride)
{
    if (frame) writable(frame)->ver_stride = stride;
}
void mpp_frame_set_fmt(MppFrame frame, MppFrameFormat fmt)
{
    if (frame) writable(frame)->fmt = fmt;
}
void mpp_frame_set_buf_size(MppFrame frame, size_t size)
{
    if (frame) writable(frame)->buf_size = size;
}
void mpp_frame_set_pts(MppFrame frame, int64_t pts)
{
    if (frame) writable(frame)->pts = pts;
}
void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer)
{
    if (!frame) return;
    FrameRecord* record = writable(frame);
    // The new buffer gains its hold before the old one is put. Setting the buffer a frame already
    // has therefore does not drop its count to zero in between. A null buffer only releases the
    // old one.
    if (buffer) mpp_buffer_inc_ref(buffer);
    if (record->buffer) mpp_buffer_put(record->buffer);
    record->buffer = buffer;
}

uint32_t mpp_frame_get_info_change(const MppFrame frame) { return frame ? record_of(frame)->info_change : 0; }
uint32_t mpp_frame_get_width(const MppFrame frame) { return frame ? record_of(frame)->width : 0; }
uint32_t mpp_frame_get_height(const MppFrame frame) { return frame ? record_of(frame)->height : 0; }
uint32_t mpp_frame_get_hor_stride(const MppFrame frame) { return frame ? record_of(frame)->hor_stride : 0; }
uint32_t mpp_frame_get_ver_stride(const MppFrame frame) { return frame ? record_of(frame)->ver_stride : 0; }
size_t mpp_frame_get_buf_size(const MppFrame frame) { return frame ? record_of(frame)->buf_size : 0; }
uint32_t mpp_frame_get_errinfo(const MppFrame frame) { return frame ? record_of(frame)->errinfo : 0; }
uint32_t mpp_frame_get_discard(const MppFrame frame) { return frame ? record_of(frame)->discard : 0; }
MppFrameFormat mpp_frame_get_fmt(const MppFrame frame) { return frame ? record_of(frame)->fmt : MPP_FMT_YUV420SP; }
MppBuffer mpp_frame_get_buffer(const MppFrame frame) { return frame ? record_of(frame)->buffer : nullptr; }

MPP_RET mpp_frame_deinit(MppFrame* frame)
{
    // A second deinit through the same pointer finds *frame cleared below and returns
    // MPP_ERR_NULL_PTR instead of deleting again.
    if (!frame || !*frame) return MPP_ERR_NULL_PTR;
    auto* record = static_cast<FrameRecord*>(*frame);
    if (record->buffer) mpp_buffer_put(record->buffer);
    delete record;
    *frame = nullptr;
    return MPP_OK;
}
