#include "startup/write_leftovers.h"

#include "boxroot/box_root.h"
#include "config/replacement_leftovers.h"

namespace {

// Every file the box writes through a FileReplacement: the INI and
// key=value writers, and the copies of pictures and of the firmware image.
constexpr const char* kReplacedFiles[] = {
    "/params/conf/mpp.ini",
    "/params/conf/etc/hostapd.conf",
    "/params/conf/etc/p2p_supplicant.conf",
    "/params/conf/etc/wpa_supplicant.conf",
    "/params/conf/etc/wpa_supplicant-nopsk.conf",
    "/params/conf/etc/dhcpcd-static.conf",
    "/etc/dnsmasq.conf",
    "/root/web/passfile",
    "/params/conf/ZXpassfile",
    // From a USB disk's update folder or a web upload.
    "/picture/logo.jpg",
    "/picture/home.jpg",
    "/picture/loading.jpg",
    "/picture/update.jpg",
    // The firmware update's copies in RAM: a process restarted without a
    // reboot would keep them, the image taking the room the next update needs.
    "/tmp/update.jpg",
    "/tmp/update_rk3566.img",
};

} // namespace

void remove_write_leftovers()
{
    for (const char* file : kReplacedFiles) remove_replacement_leftovers(box_path(file));
}
