// The closed libraries and the external player find the program's helper
// functions by name: the program exports them as dynamic symbols.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

TEST(Exports, ProgramExportsTheFunctionsTheLibrariesLookUp)
{
    // nm of binutils lists the dynamic symbols the program defines.
    FILE* pipe = popen("nm -D --defined-only " BOX_PROGRAM, "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        char address[64], kind[8], name[256];
        if (sscanf(line, "%63s %7s %255s", address, kind, name) == 3 && std::string(kind) == "T") names.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    for (const char* wanted : {"getMediaNum", "getAirplayVol", "get_mirroring_status", "play_end_cb",
                               "notify_ruzirezo", "VidPidChk", "UeventStrVidPid", "close_audio_file",
                               "write_audio_to_file", "write_stream_file", "OnLogCallback", "fec_log_callback"})
        EXPECT_EQ(names.count(wanted), 1u) << wanted;
}
