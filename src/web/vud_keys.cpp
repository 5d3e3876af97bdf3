// Key tables of VUD discovery's messages: every member may be missing.
#include "web/vud_keys.h"

#include <cstddef>

// The member's name, as written, is its JSON key; the entry also keeps the member's offset and
// array size within the record, so one table describes where each value lies.
#define TEXT_KEY(record, member) \
    {sizeof(record), KEY_TEXT, #member, 1, offsetof(record, member), sizeof(record::member), nullptr, 0, 0}
// Laid out as TEXT_KEY but typed KEY_S32, for an int32_t member such as RunTime.
#define INT_KEY(record, member) \
    {sizeof(record), KEY_S32, #member, 1, offsetof(record, member), sizeof(record::member), nullptr, 0, 0}

// The four members read from each datagram; the value-initialized entry closes the table, which is
// declared without a size.
const KeyInfo kVudRequestKeys[] = {TEXT_KEY(VudRequest, MsgName), TEXT_KEY(VudRequest, Device_Type),
                                   TEXT_KEY(VudRequest, Odm_Name), TEXT_KEY(VudRequest, Product_Id), {}};

// All nine members of VudReply, each once.
const KeyInfo kVudAckKeys[] = {TEXT_KEY(VudReply, MsgName),     TEXT_KEY(VudReply, Wifi_SSID),
                               TEXT_KEY(VudReply, Wired_IpAddr), TEXT_KEY(VudReply, Wired_MacAddr),
                               TEXT_KEY(VudReply, Device_Type),  TEXT_KEY(VudReply, Product_Id),
                               INT_KEY(VudReply, RunTime),       TEXT_KEY(VudReply, Device_Ver),
                               TEXT_KEY(VudReply, Odm_Name),     {}};

// The same nine keys as the acknowledgement table, with Device_Ver and RunTime swapped, so a
// member added to one table belongs in the other too.
const KeyInfo kVudOnlineKeys[] = {TEXT_KEY(VudReply, MsgName),     TEXT_KEY(VudReply, Wifi_SSID),
                                  TEXT_KEY(VudReply, Wired_IpAddr), TEXT_KEY(VudReply, Wired_MacAddr),
                                  TEXT_KEY(VudReply, Device_Type),  TEXT_KEY(VudReply, Product_Id),
                                  TEXT_KEY(VudReply, Device_Ver),   INT_KEY(VudReply, RunTime),
                                  TEXT_KEY(VudReply, Odm_Name),     {}};
