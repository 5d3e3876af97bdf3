/*
 * Checks the buffer and plane helpers against the fixture's virtual device, each test opening its
 * own sp_dev and destroying it at the end. bo_create reports each format's plane layout through
 * three caller arrays. get_sp_plane and put_sp_plane hand planes out and take them back, and the
 * property calls match names exactly. add_fb_sp_bo checks a buffer's size against its format, and
 * a CDrmbuf gives back its framebuffer and dma-buf descriptor when the last shared_ptr to it goes.
 */
#include "rkdrm/drm_buffers.h"

#include <drm_fourcc.h>

#include "display_fixture.h"
#include "rkdrm/sp_dev.h"

using DrmBuffers = DisplayFixture;

TEST_F(DrmBuffers, BoCreateReportsThePlaneLayoutOfEachFormat)
{
    sp_dev* dev = create_sp_dev();
    ASSERT_NE(dev, nullptr);
    unsigned handles[4] = {}, pitches[4] = {}, offsets[4] = {};
    // NV12 keeps luma and chroma in one buffer: 64 x 64 luma bytes plus a half-height chroma plane
    // of 64 x 32 make 64 x 96 = 6144 bytes, and plane 1 shares the handle and pitch and starts at
    // byte 4096.
    bo* nv12 = bo_create(dev->fd, DRM_FORMAT_NV12, 64, 64, handles, pitches, offsets);
    ASSERT_NE(nv12, nullptr);
    EXPECT_EQ(nv12->pitch, 64u); // 64 bytes of 8-bit luma
    EXPECT_EQ(nv12->size, 64u * 96);
    EXPECT_EQ(handles[1], handles[0]);
    EXPECT_EQ(pitches[1], pitches[0]);
    EXPECT_EQ(offsets[1], 64u * 64);
    bo_destroy(nv12);

    // YUV420 has three planes, and each chroma plane has half the pitch and half the rows. Plane 2
    // therefore starts after the luma (p x 64) and one chroma plane (p/2 x 32 = p x 16).
    bo* yu12 = bo_create(dev->fd, DRM_FORMAT_YUV420, 64, 64, handles, pitches, offsets);
    ASSERT_NE(yu12, nullptr);
    unsigned p = pitches[0];
    EXPECT_EQ(pitches[1], p / 2);
    EXPECT_EQ(pitches[2], p / 2);
    EXPECT_EQ(offsets[1], p * 64);
    EXPECT_EQ(offsets[2], p * 64 + p * 16);
    bo_destroy(yu12);

    bo* argb = bo_create(dev->fd, DRM_FORMAT_ARGB8888, 32, 32, handles, pitches, offsets);
    ASSERT_NE(argb, nullptr);
    EXPECT_EQ(pitches[0], 128u);
    bo_destroy(argb);

    // An unhandled format and an invalid descriptor both give nullptr.
    EXPECT_EQ(bo_create(dev->fd, DRM_FORMAT_P010, 64, 64, handles, pitches, offsets), nullptr);
    EXPECT_EQ(bo_create(-1, DRM_FORMAT_NV12, 64, 64, handles, pitches, offsets), nullptr);
    destroy_sp_dev(dev);
}

TEST_F(DrmBuffers, PlanesAreHandedOutOnceAndTheirPropertiesFoundByName)
{
    sp_dev* dev = create_sp_dev();
    ASSERT_NE(dev, nullptr);
    // These counts are what the virtual device is expected to offer.
    ASSERT_EQ(dev->num_crtcs, 1);
    EXPECT_NE(dev->wb_connector, nullptr);
    EXPECT_EQ(dev->num_modes, 16);
    sp_crtc* crtc = &dev->crtcs[0];
    EXPECT_EQ(crtc->num_planes, 3);
    // A plane stays taken until it is put back: a second call gets another plane, and after
    // put_sp_plane the next call gets the returned one again.
    sp_plane* a = get_sp_plane(dev, crtc);
    sp_plane* b = get_sp_plane(dev, crtc);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    put_sp_plane(a);
    EXPECT_EQ(get_sp_plane(dev, crtc), a);

    EXPECT_EQ(drmGetPlaneType(dev->fd, a->plane), DRM_PLANE_TYPE_PRIMARY);
    EXPECT_TRUE(is_plane_type(dev->fd, b, DRM_PLANE_TYPE_OVERLAY));
    EXPECT_TRUE(is_supported_format(b, DRM_FORMAT_NV12));
    // Both property calls return 1 when the name is found and 0 when it is not.
    EXPECT_EQ(drm_plane_set_property(dev->fd, a->plane, "zpos", 5), 1);
    uint64_t zpos = 0;
    EXPECT_EQ(drm_plane_get_property(dev->fd, a->plane, "zpos", &zpos), 1);
    EXPECT_EQ(zpos, 5u);
    EXPECT_EQ(drm_plane_set_property(dev->fd, a->plane, "no such", 1), 0);
    EXPECT_EQ(drm_plane_get_property(dev->fd, a->plane, "ZPOS", &zpos), 0); // case matters
    EXPECT_EQ(drm_connecter_set_property(dev->fd, dev->hdmi_connector, "no such", 1), 0);
    EXPECT_EQ(drm_connecter_set_property(dev->fd, dev->hdmi_connector, "hdmi_output_format", 1), 1);

    // An NV12 framebuffer puts its chroma plane at pitch x height: it fits a
    // 64 x 96 byte buffer for a 64 x 64 picture, not for a 64 x 96 one.
    auto* nv12 = static_cast<sp_bo*>(calloc(1, sizeof(sp_bo)));
    nv12->dev = dev;
    nv12->dma_fd = -1;
    uint64_t size = 0;
    // At 8 bits per pixel the dumb buffer is 64 x 96 = 6144 bytes. NV12 at 64 x 96 needs 64 x 96 x
    // 1.5 = 9216 bytes and is refused, while 64 x 64 needs exactly 6144.
    ASSERT_EQ(dev->kms->create_dumb(64, 96, 8, 0, nv12->handle, nv12->pitch, size), 0);
    nv12->width = 64;
    nv12->height = 96;
    EXPECT_NE(add_fb_sp_bo(nv12, DRM_FORMAT_NV12), 0);
    nv12->height = 64;
    EXPECT_EQ(add_fb_sp_bo(nv12, DRM_FORMAT_NV12), 0);
    EXPECT_GT(nv12->fb_id, 0u);
    free_sp_bo(nv12);
    destroy_sp_dev(dev);
}

TEST_F(DrmBuffers, DisplayBufferReleasesEverythingItHolds)
{
    sp_dev* dev = create_sp_dev();
    ASSERT_NE(dev, nullptr);
    KmsDevice* kms = dev->kms;
    int before = 0, dma_fd = -1;
    {
        auto buf = std::make_shared<CDrmbuf>();
        buf->drm_fd = dev->fd;
        uint64_t size = 0;
        ASSERT_EQ(kms->create_dumb(64, 64, 32, 0, buf->handle, buf->pitch, size), 0);
        buf->size = static_cast<uint32_t>(size);
        ASSERT_EQ(kms->prime_handle_to_fd(buf->handle, 0, buf->dma_fd), 0);
        uint32_t handles[4] = {buf->handle}, pitches[4] = {buf->pitch}, offsets[4] = {};
        ASSERT_EQ(kms->add_fb2(64, 64, DRM_FORMAT_XRGB8888, handles, pitches, offsets, buf->fb_id, 0), 0);
        buf->map = kms->map_dumb(buf->handle, size);
        drmModeRes* res = kms->get_resources();
        // Counted while buf is still alive, so the count after the scope must be one lower.
        before = res->count_fbs;
        kms->free_resources(res);
        dma_fd = buf->dma_fd;
    }
    drmModeRes* res = kms->get_resources();
    EXPECT_EQ(res->count_fbs, before - 1);
    EXPECT_EQ(fcntl(dma_fd, F_GETFD), -1); // its dma-buf descriptor is closed
    kms->free_resources(res);
    destroy_sp_dev(dev);
}
