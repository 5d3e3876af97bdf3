#pragma once

#include <cstdint>
#include <memory>

#include "async_msg.h"
#include "config/box_settings.h"
#include "mirror_ctrl.h"
#include "pidfile.h"
#include "process/process_helpers.h"

// The main context, created first by start-up.
extern std::shared_ptr<CMirrorCtrl> spMirrorCtrlPtr;

// One RTP reassembly buffer per decoder channel (channels 0 .. n-1).
constexpr size_t kFrameBufSize = 2 * 1024 * 1024;
extern std::shared_ptr<uint8_t[]> spFrameBuf[kMaxChannels];

// The box's version text from /root/setting.ini (at most 31 characters).
extern char g_version[32];

// The version file, as the board names it (build the real path with
// box_path()); the settings file's name, kMppIni, is with its settings.
constexpr const char* kSettingIni = "/root/setting.ini";
constexpr const char* kPidFile = "/tmp/VKT305.pid";
// Where a save of several files notes its renames until all are made;
// start-up finishes a save cut short from it (config/commit_journal.h).
constexpr const char* kSettingsCommitJournal = "/params/conf/settings.commit";
// The access point's configuration: a plain key=value file, never INI.
constexpr const char* kHostapdConf = "/params/conf/etc/hostapd.conf";
