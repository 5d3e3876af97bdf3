/*
 * Keeps a process-wide list of open KMS devices under one mutex, so a device can be found by its
 * descriptor and every open device hears of writes into buffers. kms_open picks the board's DRM
 * node when its device file exists under the box root, and otherwise the in-memory virtual device.
 */
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "boxroot/box_root.h"
#include "drm/kms_device.h"
#include "drm/libdrm_kms.h"
#include "drm/virtual_kms.h"

namespace {
std::mutex g_devices_lock;
std::vector<KmsDevice*> g_devices;
} // namespace

void kms_register(KmsDevice* device)
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    g_devices.push_back(device);
}

void kms_unregister(KmsDevice* device)
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    std::erase(g_devices, device);
}

KmsDevice* kms_device(int fd)
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    for (KmsDevice* device : g_devices)
        if (device->fd() == fd) return device;
    return nullptr;
}

void kms_buffer_written(int dma_fd, const void* address, const KmsWrittenArea* area)
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    // The lock is held while each device checks the write, so a device that is unregistering waits
    // until this walk is done.
    for (KmsDevice* device : g_devices) device->buffer_written(dma_fd, address, area);
}

std::unique_ptr<KmsDevice> kms_open()
{
    struct stat st;
    if (stat(box_path("/dev/dri/card0").c_str(), &st) == 0) return LibdrmKms::open("rockchip");
    return VirtualKms::open();
}
