#pragma once

#include <cstddef>
#include <cstdint>

#include "mpp/mpp_types.h"

// Buffers of the hardware codec and the groups they come from. On this PC a
// buffer is a memfd, mapped once, whose descriptor the display and the 2D
// engine map as they would a dma-buf.
//
// A buffer is reference counted: it returns to its group when its last
// holder lets go, never earlier. A group limited with
// mpp_buffer_group_limit_config hands out at most `count` buffers of `size`
// bytes at once. Clearing a group frees its idle buffers and detaches the
// ones still held: those are freed when their holders let go.

typedef void* MppBuffer;
typedef void* MppBufferGroup;

typedef enum {
    MPP_BUFFER_TYPE_NORMAL = 0,
    MPP_BUFFER_TYPE_DRM = 3,
} MppBufferType;

typedef enum {
    MPP_BUFFER_INTERNAL = 0, // the group allocates its buffers
    MPP_BUFFER_EXTERNAL = 1,
} MppBufferMode;

MPP_RET mpp_buffer_group_get(MppBufferGroup* group, MppBufferType type, MppBufferMode mode, const char* tag,
                             const char* caller);
// Releases the group: idle buffers now, held ones when they are let go.
MPP_RET mpp_buffer_group_put(MppBufferGroup group);
MPP_RET mpp_buffer_group_clear(MppBufferGroup group);
// count 0: no limit on the number of buffers.
MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, int count);

// A buffer of at least `size` bytes from the group, held once by the caller;
// MPP_ERR_BUFFER_FULL when a limited group has none to give right now.
MPP_RET mpp_buffer_get_with_caller(MppBufferGroup group, MppBuffer* buffer, size_t size, const char* caller);
MPP_RET mpp_buffer_put_with_caller(MppBuffer buffer, const char* caller);
MPP_RET mpp_buffer_inc_ref_with_caller(MppBuffer buffer, const char* caller);
void* mpp_buffer_get_ptr_with_caller(MppBuffer buffer, const char* caller);
int mpp_buffer_get_fd_with_caller(MppBuffer buffer, const char* caller);
size_t mpp_buffer_get_size_with_caller(MppBuffer buffer, const char* caller);

#define mpp_buffer_get(group, buffer, size) mpp_buffer_get_with_caller(group, buffer, size, __func__)
#define mpp_buffer_put(buffer) mpp_buffer_put_with_caller(buffer, __func__)
#define mpp_buffer_inc_ref(buffer) mpp_buffer_inc_ref_with_caller(buffer, __func__)
#define mpp_buffer_get_ptr(buffer) mpp_buffer_get_ptr_with_caller(buffer, __func__)
#define mpp_buffer_get_fd(buffer) mpp_buffer_get_fd_with_caller(buffer, __func__)
#define mpp_buffer_get_size(buffer) mpp_buffer_get_size_with_caller(buffer, __func__)

// Buffers that exist in the whole process right now (held or idle in a
// group): what a leak check compares with zero.
int mpp_buffer_count_alive(void);
