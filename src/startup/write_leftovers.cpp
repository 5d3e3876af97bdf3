#include "startup/write_leftovers.h"

#include <string>
#include <vector>

#include "boxroot/box_root.h"
#include "config/commit_journal.h"
#include "config/replacement_leftovers.h"
#include "main.h"

namespace {

// Every file the box writes through a FileReplacement: the INI and
// key=value writers, the journal of the saves of several files, and the
// copies of pictures and of the firmware image.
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
    kSettingsCommitJournal,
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
    std::vector<std::string> replaced;
    for (const char* file : kReplacedFiles) replaced.push_back(box_path(file));
    // First: a save cut short between its renames is finished from its
    // journal, its temporary files put in place rather than removed.
    finish_interrupted_commit(box_path(kSettingsCommitJournal), replaced);
    for (const std::string& file : replaced) remove_replacement_leftovers(file);
}
