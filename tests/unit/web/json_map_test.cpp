// Records to and from JSON through key tables: every member type checked
// against Python's json module in both directions, the strict and lenient
// readers' rules, sub-records by path, tree updates and walks, files.
#include "web/json_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/program.h"
#include "common/temp_dir.h"

namespace {

// Two signed 16-bit members. In kPointKeys, x has flag 0 and y has flag 1. The reading tests show
// flag 0 marks a required member: a record without x fails, and a record without y does not.
struct Point {
    int16_t x;
    int16_t y;
};

// A record reached through pointer members. Both members of kTagKeys are optional, so a tag object
// may lack either member, as {"label":"t"} does.
struct Tag {
    char label[8];
    uint8_t level;
};

// Holds one member of each kind the key tables handle: plain numbers, text, a nested record,
// arrays of each kind, and pointers to text and to records.
struct All {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    char ch;
    int16_t s16;
    int32_t s32;
    float f;
    double d;
    // Sixteen bytes, terminator included. The reader keeps at most fifteen characters here, so the
    // UTF-8 text from Python, seven bytes, fits.
    char text[16];
    Point point;
    uint8_t bytes[3];
    uint16_t shorts[2];
    uint32_t words[2];
    int32_t ints[3];
    float floats[2];
    double doubles[2];
    // Three texts of eight bytes each. Its table entry gives a count of 3 and KEY_TEXT, so each
    // element gets 24 / 3 = 8 bytes.
    char names[3][8];
    Point points[2];
    char* notes[2];
    Tag* tags[2];
    char* comment;
    Tag* tag;
    int32_t after; // nothing may be written here by the members before it
};

// Builds one KeyInfo entry from the record size, type, JSON name, flag, member offset and member
// size. The sub-table is null and the element count and element type are zero, so the entry is a
// plain member.
#define MEMBER(record, type, name, flag, member) \
    {sizeof(record), type, name, flag, offsetof(record, member), sizeof(record::member), nullptr, 0, 0}
// The same entry as MEMBER, but with a sub-table that describes the members of the nested record
// or of the record behind the pointer.
#define NESTED(record, type, name, flag, member, sub) \
    {sizeof(record), type, name, flag, offsetof(record, member), sizeof(record::member), sub, 0, 0}
// The element count is worked out from the member itself. For bytes[3] it is 3 / 1 = 3, and for
// words[2] it is 8 / 4 = 2. The element type and the optional sub-table come last.
#define ARRAY(record, name, flag, member, element, sub)                                               \
    {sizeof(record), KEY_ARRAY, name, flag, offsetof(record, member), sizeof(record::member), sub, \
     sizeof(record::member) / sizeof(record::member[0]), element}

// Each table ends with an all-zero entry, which the library takes as the end of the list.
const KeyInfo kPointKeys[] = {MEMBER(Point, KEY_S16, "x", 0, x), MEMBER(Point, KEY_S16, "y", 1, y), {}};
const KeyInfo kTagKeys[] = {MEMBER(Tag, KEY_TEXT, "label", 1, label), MEMBER(Tag, KEY_U8, "level", 1, level), {}};

// The entries run in member order, and written JSON follows this order, which the Python check
// compares. Only s32 and ints have flag 0, so each JSON text read with this table must hold both.
// Entry 13 is "ints", and the helper test uses that index.
const KeyInfo kAllKeys[] = {
    MEMBER(All, KEY_U8, "u8", 1, u8),
    MEMBER(All, KEY_U16, "u16", 1, u16),
    MEMBER(All, KEY_U32, "u32", 1, u32),
    MEMBER(All, KEY_CHAR, "ch", 1, ch),
    MEMBER(All, KEY_S16, "s16", 1, s16),
    MEMBER(All, KEY_S32, "s32", 0, s32),
    MEMBER(All, KEY_FLOAT, "f", 1, f),
    MEMBER(All, KEY_DOUBLE, "d", 1, d),
    MEMBER(All, KEY_TEXT, "text", 1, text),
    NESTED(All, KEY_OBJECT, "point", 1, point, kPointKeys),
    ARRAY(All, "bytes", 1, bytes, KEY_U8, nullptr),
    ARRAY(All, "shorts", 1, shorts, KEY_U16, nullptr),
    ARRAY(All, "words", 1, words, KEY_U32, nullptr),
    ARRAY(All, "ints", 0, ints, KEY_S32, nullptr),
    ARRAY(All, "floats", 1, floats, KEY_FLOAT, nullptr),
    ARRAY(All, "doubles", 1, doubles, KEY_DOUBLE, nullptr),
    {sizeof(All), KEY_ARRAY, "names", 1, offsetof(All, names), sizeof(All::names), nullptr, 3, KEY_TEXT},
    ARRAY(All, "points", 1, points, KEY_OBJECT, kPointKeys),
    ARRAY(All, "notes", 1, notes, KEY_TEXT_PTR, nullptr),
    ARRAY(All, "tags", 1, tags, KEY_OBJECT_PTR, kTagKeys),
    MEMBER(All, KEY_TEXT_PTR, "comment", 1, comment),
    NESTED(All, KEY_OBJECT_PTR, "tag", 1, tag, kTagKeys),
    {},
};

// Python's own view of the record: "dump" prints it as JSON, "check" reads
// JSON from its input and fails unless it holds the same values and keys
// in the same order.
const char* kPeer = R"(
import json, sys
expected = {
    "u8": 250, "u16": 65000, "u32": 3000000000, "ch": 200, "s16": -300, "s32": -70000,
    "f": 1.5, "d": -2.25, "text": "caf\u00e9 \"q\"",
    "point": {"x": -1, "y": 2},
    "bytes": [1, 2, 255], "shorts": [7, 65535], "words": [4000000000, 5], "ints": [-1, 0, 2147483647],
    "floats": [1.5, 2.25], "doubles": [0.5, -1e300],
    "names": ["ab", "", "seven77"],
    "points": [{"x": 3, "y": 4}, {"x": -5, "y": 6}],
    "notes": [None, "second note"],
    "tags": [{"label": "red", "level": 1}, {"label": "", "level": 0}],
    "comment": None,
    "tag": {"label": "blue", "level": 9},
}
if sys.argv[1] == "dump":
    print(json.dumps(expected))
else:
    got = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    if got != expected or list(got) != list(expected):
        print("differs:", json.dumps(got))
        sys.exit(1)
)";

// The script, the mode and the input path go to sh as positional arguments, not as pasted command
// text, so their quotes and newlines need no escaping. The input is written to a temporary file
// and redirected into Python. The run is expected to exit with 0, and its standard output is
// returned.
std::string run_peer(const std::string& mode, const std::string& input = "")
{
    TempDir dir;
    std::string in = dir.write("in.json", input);
    ProgramRun run = run_program({"sh", "-c", "exec python3 -c \"$1\" \"$2\" < \"$3\"", "sh", kPeer, mode, in});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run.out;
}

// Gives the compact text of a cJSON item. A null print becomes an empty string, and the printed
// buffer is released with cJSON_free.
std::string unformatted(const cJSON* json)
{
    char* text = cJSON_PrintUnformatted(json);
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

// Reads Python's dump into a record, writes the record back out and has Python check it, then
// frees the pointer members.
TEST(JsonMap, EveryTypeRoundTripsThroughPython)
{
    // The test needs python3 on the path, because both directions are judged by Python's json
    // module.
    ASSERT_TRUE(installed("python3"));
    All rec;
    // Zeroing first leaves every pointer member null, so the reader finds no earlier allocations,
    // and the sentinel below shows any write past the table's members.
    memset(&rec, 0, sizeof(rec));
    rec.after = 0x5A5A5A5A;
    ASSERT_EQ(JsonString2Obj(kAllKeys, run_peer("dump").c_str(), &rec), 0);

    EXPECT_EQ(rec.u8, 250);
    EXPECT_EQ(rec.u16, 65000);
    EXPECT_EQ(rec.u32, 3000000000u);
    // The char member holds 200, so it is compared after a cast to uint8_t, since char may be
    // signed.
    EXPECT_EQ(static_cast<uint8_t>(rec.ch), 200);
    EXPECT_EQ(rec.s16, -300);
    EXPECT_EQ(rec.s32, -70000);
    EXPECT_EQ(rec.f, 1.5f);
    EXPECT_EQ(rec.d, -2.25);
    EXPECT_STREQ(rec.text, "caf\xc3\xa9 \"q\"");
    EXPECT_EQ(rec.point.x, -1);
    EXPECT_EQ(rec.point.y, 2);
    EXPECT_EQ(std::vector<int>(rec.bytes, rec.bytes + 3), (std::vector<int>{1, 2, 255}));
    EXPECT_EQ(std::vector<int>(rec.shorts, rec.shorts + 2), (std::vector<int>{7, 65535}));
    EXPECT_EQ(rec.words[0], 4000000000u);
    EXPECT_EQ(rec.ints[2], 2147483647);
    EXPECT_EQ(rec.floats[1], 2.25f);
    EXPECT_EQ(rec.doubles[1], -1e300);
    EXPECT_STREQ(rec.names[2], "seven77");
    EXPECT_EQ(rec.points[1].x, -5);
    // JSON null becomes a null text pointer, and each string gets its own allocation.
    EXPECT_EQ(rec.notes[0], nullptr);
    ASSERT_NE(rec.notes[1], nullptr);
    EXPECT_STREQ(rec.notes[1], "second note");
    ASSERT_NE(rec.tags[0], nullptr);
    EXPECT_STREQ(rec.tags[0]->label, "red");
    EXPECT_EQ(rec.comment, nullptr);
    ASSERT_NE(rec.tag, nullptr);
    EXPECT_EQ(rec.tag->level, 9);
    // The sentinel is unchanged, so none of the members before it was written past its size.
    EXPECT_EQ(rec.after, 0x5A5A5A5A);

    // The text comes back allocated and is freed with cJSON_free. Python then checks both the
    // values and the key order.
    char* text = JsonObj2String(kAllKeys, &rec);
    ASSERT_NE(text, nullptr);
    run_peer("check", text);
    cJSON_free(text);

    // The record's own text and records are freed and cleared.
    std::string freed;
    {
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        // Frees every text and record reached through a pointer member. The debug capture records
        // one line for each text freed.
        EXPECT_EQ(JsonFreePtrMember(kAllKeys, &rec), 0);
        freed = log.messages();
    }
    EXPECT_EQ(rec.notes[1], nullptr);
    EXPECT_EQ(rec.tags[0], nullptr);
    EXPECT_EQ(rec.tags[1], nullptr);
    EXPECT_EQ(rec.tag, nullptr);
    // One line for each text: the note (the labels are held in their records).
    EXPECT_EQ(freed.rfind("free [0x", 0), 0u) << freed;
    // The first check tests for the prefix at position 0, and this one finds no second line.
    // Together they show exactly one freed text, notes[1], since notes[0] and comment were null.
    EXPECT_EQ(freed.find("free [0x", 1), std::string::npos) << freed;
}

// A small record for the reader's rules.
struct Request {
    char MsgName[32];
    int32_t number;
    // list is followed by guard, which the table does not hold. A write past three elements would
    // therefore show up in guard's 0x55 fill.
    uint8_t list[3];
    uint8_t guard; // not in the table
    uint8_t after_list;
    Point point;
    char* note;
    Tag* tag;
};

// Only number is required here, and the nested Point still requires its own x.
const KeyInfo kRequestKeys[] = {
    MEMBER(Request, KEY_TEXT, "MsgName", 1, MsgName),
    MEMBER(Request, KEY_S32, "number", 0, number),
    ARRAY(Request, "list", 1, list, KEY_U8, nullptr),
    MEMBER(Request, KEY_U8, "after_list", 1, after_list),
    NESTED(Request, KEY_OBJECT, "point", 1, point, kPointKeys),
    MEMBER(Request, KEY_TEXT_PTR, "note", 1, note),
    NESTED(Request, KEY_OBJECT_PTR, "tag", 1, tag, kTagKeys),
    {},
};

TEST(JsonMap, StrictReading)
{
    // Pairs a JSON text with the return code the strict reader must give. From the cases: -2 for a
    // missing required member or unparsable text, -3 for a wrong JSON type, and -5 for a nested
    // record that fails.
    struct Case {
        const char* json;
        int rc;
    } cases[] = {
        {R"({"number":1})", 0},
        {R"({"MsgName":"a"})", -2},                      // a required member missing
        {R"({"number":1,"MsgName":5})", -3},             // a number for text
        {R"({"number":"1"})", -3},                       // text for a number
        {R"({"number":[1]})", -3},                       // an array for a number
        {R"({"number":1,"list":"abc"})", -3},            // text for an array
        {R"({"number":1,"list":[1,"x"]})", -3},          // an element of the wrong type
        {R"({"number":1,"point":[]})", -3},              // an array for a record
        {R"({"number":1,"point":{"y":2}})", -5},         // the record lacks its required x
        {R"({"number":1,"point":null})", -5},            // null is the record without members
        {R"({"number":1,"tag":"red"})", -3},
        {R"({"number":true,"list":[true,false]})", 0},   // true and false are 1 and 0
        {"not json", -2},
    };
    // Each case starts from a zeroed record and frees its pointer members afterwards, failure or
    // not. That way no allocation from one case is left over or carried into the next.
    for (const Case& c : cases) {
        Request rec = {};
        EXPECT_EQ(JsonString2Obj(kRequestKeys, c.json, &rec), c.rc) << c.json;
        JsonFreePtrMember(kRequestKeys, &rec);
    }
    Request rec = {};
    // A null table, a null text or a null record each give -1 before anything is parsed.
    EXPECT_EQ(JsonString2Obj(nullptr, "{}", &rec), -1);
    EXPECT_EQ(JsonString2Obj(kRequestKeys, nullptr, &rec), -1);
    EXPECT_EQ(JsonString2Obj(kRequestKeys, "{}", nullptr), -1);

    // Missing optional members are zeroed; member names match in any case.
    memset(&rec, 0x55, sizeof(rec));
    // The names msgname and NUMBER match the table's MsgName and number regardless of case. The
    // five-element list is cut to the three slots the member has.
    ASSERT_EQ(JsonString2Obj(kRequestKeys, R"({"msgname":"SearchDevice","NUMBER":-7,"list":[1,2,3,4,5]})", &rec), 0);
    EXPECT_STREQ(rec.MsgName, "SearchDevice");
    EXPECT_EQ(rec.number, -7);
    // Five elements for three: the first three, nothing past them.
    EXPECT_EQ(std::vector<int>(rec.list, rec.list + 3), (std::vector<int>{1, 2, 3}));
    // The 0x55 fill in guard survives, so the array read stopped at its count. The fields after it
    // show that missing optional members are zeroed, not left filled.
    EXPECT_EQ(rec.guard, 0x55);
    EXPECT_EQ(rec.after_list, 0);
    EXPECT_EQ(rec.point.x, 0);
    EXPECT_EQ(rec.note, nullptr);
    EXPECT_EQ(rec.tag, nullptr);

    // A short array of an optional member is zeroed first; null is empty.
    memset(&rec, 0x55, sizeof(rec));
    // A null member counts as present with a zero value: empty text, 0, or a null pointer.
    // point:{"x":null} therefore passes, while point:null fails with -5, because its required x is
    // then missing.
    ASSERT_EQ(JsonString2Obj(kRequestKeys, R"({"MsgName":null,"number":null,"list":[9],"after_list":null,
                                               "point":{"x":null},"note":null,"tag":null})",
                             &rec),
              0);
    EXPECT_STREQ(rec.MsgName, "");
    EXPECT_EQ(rec.number, 0);
    // The optional list is zeroed before its one element is read, which turns 9,0x55,0x55 into
    // 9,0,0.
    EXPECT_EQ(std::vector<int>(rec.list, rec.list + 3), (std::vector<int>{9, 0, 0}));
    EXPECT_EQ(rec.after_list, 0);
    EXPECT_EQ(rec.point.x, 0);
    EXPECT_EQ(rec.point.y, 0);
    EXPECT_EQ(rec.note, nullptr);
    EXPECT_EQ(rec.tag, nullptr);

    // Members of an index-keyed object are elements in their order.
    ASSERT_EQ(JsonString2Obj(kRequestKeys, R"({"number":1,"list":{"2":7,"0":8,"x":9}})", &rec), 0);
    // The strict reader takes an index-keyed object in member order and ignores the names: "2",
    // "0" and "x" fill slots 0, 1 and 2 with 7, 8 and 9.
    EXPECT_EQ(std::vector<int>(rec.list, rec.list + 3), (std::vector<int>{7, 8, 9}));
    // Numbers keep the low bits of their integer part.
    ASSERT_EQ(JsonString2Obj(kRequestKeys, R"({"number":4294967297.9,"list":[-1,256,1.9]})", &rec), 0);
    // 4294967297 is 2^32 + 1, so its low 32 bits give 1. In the list, -1 gives 255, 256 gives 0
    // and 1.9 gives 1.
    EXPECT_EQ(rec.number, 1);
    EXPECT_EQ(std::vector<int>(rec.list, rec.list + 3), (std::vector<int>{255, 0, 1}));
}

// Covers the rules for required arrays and for text that is too long.
TEST(JsonMap, RequiredArrayAndTextRules)
{
    All rec = {};
    // The required array "ints" with fewer elements than its count.
    EXPECT_EQ(JsonString2Obj(kAllKeys, R"({"s32":1,"ints":[1,2]})", &rec), -6);
    EXPECT_EQ(JsonString2Obj(kAllKeys, R"({"s32":1,"ints":null})", &rec), -6);
    // The first element of points lacks its required x, and the failure inside an array element is
    // reported as -12.
    EXPECT_EQ(JsonString2Obj(kAllKeys, R"({"s32":1,"ints":[1,2,3],"points":[{"y":1}]})", &rec), -12);

    // Over-long text keeps size - 1 bytes and says so, with the size and
    // the string's length (an element's own).
    std::optional<LogCapture> log(std::in_place, Logger::DEBUG, LogCapture::kEveryLine);
    std::string forty(40, 'x');
    Request req = {};
    // Forty characters into MsgName[32] keep 31, leaving the last byte for the terminator.
    ASSERT_EQ(JsonString2Obj(kRequestKeys, (R"({"number":1,"MsgName":")" + forty + "\"}").c_str(), &req), 0);
    EXPECT_EQ(std::string(req.MsgName), std::string(31, 'x'));
    // Each element of names has eight bytes, so "0123456789" keeps seven characters. names[2],
    // absent from the JSON, comes back empty.
    EXPECT_EQ(JsonString2Obj(kAllKeys, R"({"s32":1,"ints":[1,2,3],"names":["a","0123456789"]})", &rec), 0);
    EXPECT_STREQ(rec.names[1], "0123456");
    EXPECT_STREQ(rec.names[2], "");
    std::string out = log->messages();
    log.reset();
    // The warning gives the member's size, 32, and the length of the JSON string, 40.
    EXPECT_NE(out.find("warrning!!!, parameter size 32 not enough, valuestring length:40.\n"), std::string::npos) << out;
    // For an array element, the size reported is the element's own 8 bytes, not the 24 of the
    // whole member.
    EXPECT_NE(out.find("warrning!!!, parameter size 8 not enough, valuestring length:10.\n"), std::string::npos) << out;
}

TEST(JsonMap, FailureFreesWhatTheReadingAllocated)
{
    // The text and records allocated before the failing member are freed
    // again (the leak check would find them) and their pointers cleared.
    Request req = {};
    // note is allocated first, and then the tag's level, given as text, fails with -3. The
    // pointers checked next show that the earlier allocations were undone.
    EXPECT_EQ(JsonString2Obj(kRequestKeys, R"({"number":1,"note":"freed","tag":{"label":"a","level":"high"}})", &req),
              -3);
    EXPECT_EQ(req.note, nullptr);
    EXPECT_EQ(req.tag, nullptr);
    All rec = {};
    // Both notes and tags[0] are allocated before tags[1] fails on its level, and all four
    // pointers must come back null.
    EXPECT_EQ(JsonString2Obj(kAllKeys, R"({"s32":1,"ints":[1,2,3],"notes":["a","b"],"tags":[{"label":"t"},
                                          {"level":"high"}]})",
                             &rec),
              -3);
    EXPECT_EQ(rec.notes[0], nullptr);
    EXPECT_EQ(rec.notes[1], nullptr);
    EXPECT_EQ(rec.tags[0], nullptr);
    EXPECT_EQ(rec.tags[1], nullptr);
}

// The lenient reader skips missing members, even required ones, and reads index-keyed arrays by
// their index names.
TEST(JsonMap, LenientReading)
{
    Request rec = {};
    // The preset values show which members the reader leaves alone.
    rec.number = 42;
    rec.list[1] = 5;
    // Missing members are skipped, even a required one; an array may come
    // index-keyed, past its count ignored.
    cJSON* json = cJSON_Parse(R"({"list":{"2":7,"0":8,"17":1,"12345678901234567890":3}})");
    EXPECT_EQ(SubCjsonToObj(nullptr, json, &rec), -1);
    // number is missing but not an error here, so it keeps 42. The name "2" puts 7 in list[2] and
    // "0" puts 8 in list[0]. "17" and the twenty-digit name lie past the count and are skipped,
    // and list[1] keeps its 5.
    ASSERT_EQ(SubCjsonToObj(kRequestKeys, json, &rec), 0);
    cJSON_Delete(json);
    EXPECT_EQ(rec.number, 42);
    EXPECT_EQ(std::vector<int>(rec.list, rec.list + 3), (std::vector<int>{8, 5, 7}));
    // A real array goes by position.
    json = cJSON_Parse(R"({"list":[1,2,3]})");
    ASSERT_EQ(SubCjsonToObj(kRequestKeys, json, &rec), 0);
    cJSON_Delete(json);
    EXPECT_EQ(std::vector<int>(rec.list, rec.list + 3), (std::vector<int>{1, 2, 3}));
    // An index name that is not all digits.
    LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
    json = cJSON_Parse(R"({"list":{"1x":1}})");
    // The index name "1x" is not all digits. The reader returns -7 and logs the -2 from
    // cJSON_GetSubArrayIndex, the same code that helper gives for "b".
    EXPECT_EQ(SubCjsonToObj(kRequestKeys, json, &rec), -7);
    cJSON_Delete(json);
    EXPECT_NE(log.messages().find("cJSON get sub array index fail ret:-2\n"), std::string::npos);
}

// Writes a record into cJSON and into text. A record pointer that is not set and a table whose
// sizes do not fit both fail.
TEST(JsonMap, Writing)
{
    All rec = {};
    rec.floats[0] = 1.5f;
    rec.floats[1] = 2.25f;
    // Byte 0xC8 is written as 200, so char members are taken as unsigned.
    rec.ch = static_cast<char>(0xC8);
    rec.words[0] = 4000000000u;
    Tag tag = {"t", 3};
    // One Tag stands behind all three record pointers. Writing only reads through them, so sharing
    // is harmless here.
    rec.tags[0] = rec.tags[1] = rec.tag = &tag;
    cJSON* json = cJSON_CreateObject();
    ASSERT_EQ(Obj2CJson(kAllKeys, json, &rec), 0);
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "floats")), "[1.5,2.25]");
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "ch")), "200");
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "words")), "[4000000000,0]");
    // Null text pointers, in an array or alone, are written as JSON null.
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "notes")), "[null,null]");
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "comment")), "null");
    cJSON_Delete(json);
    // A record pointer must be set.
    rec.tag = nullptr;
    // With tag set to null the whole write fails and gives no text, although null text pointers
    // were accepted.
    EXPECT_EQ(JsonObj2String(kAllKeys, &rec), nullptr);
    EXPECT_EQ(JsonObj2String(nullptr, &rec), nullptr);

    // Text not terminated within its member is written as far as the member goes.
    Request req = {};
    req.tag = &tag;
    // MsgName is filled with 32 'm's and no terminator. The write below shows all 32, read no
    // further than the member's size.
    memset(req.MsgName, 'm', sizeof(req.MsgName));
    char* text = JsonObj2String(kRequestKeys, &req);
    ASSERT_NE(text, nullptr);
    // The text is the formatted cJSON print, with a tab before each member and after the colon.
    EXPECT_NE(std::string(text).find("\t\"MsgName\":\t\"" + std::string(32, 'm') + "\""), std::string::npos)
        << text; // formatted, one member a line
    cJSON_free(text);

    // A table whose sizes do not hold its members is used neither way.
    const KeyInfo bad_array[] = {{sizeof(Request), KEY_ARRAY, "list", 1, offsetof(Request, list), 3, nullptr, 3, KEY_U32}, {}};
    const KeyInfo bad_number[] = {{sizeof(Request), KEY_U32, "after_list", 1, offsetof(Request, after_list), 1, nullptr, 0, 0}, {}};
    json = cJSON_CreateObject();
    // Writing rejects these tables with -3, and reading rejects them with -16, so neither
    // direction touches the record.
    EXPECT_EQ(Obj2CJson(bad_array, json, &req), -3);
    EXPECT_EQ(Obj2CJson(bad_number, json, &req), -3);
    cJSON_Delete(json);
    EXPECT_EQ(JsonString2Obj(bad_array, R"({"list":[1,2,3]})", &req), -16);
    EXPECT_EQ(JsonString2Obj(bad_number, R"({"after_list":1})", &req), -16);
}

// Splits dotted paths and turns them into chains of table entries.
TEST(JsonMap, PathsThroughTheTables)
{
    char out[8];
    const char* rest = nullptr;
    // Leading blanks and tabs are skipped, and the name ends at the dot with its trailing space
    // dropped. rest points just after the dot, with its space kept.
    ASSERT_EQ(GetSubKey(out, sizeof(out), &rest, " \tpoints . 1.x"), 0);
    EXPECT_STREQ(out, "points");
    EXPECT_STREQ(rest, " 1.x");
    ASSERT_EQ(GetSubKey(out, sizeof(out), &rest, "x"), 0);
    // A last step with no dot leaves rest null.
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(GetSubKey(out, sizeof(out), &rest, " .x"), -1);
    // Eight characters need nine bytes with the terminator, and out has eight.
    EXPECT_EQ(GetSubKey(out, sizeof(out), &rest, "eight888"), -1); // does not fit with its terminator
    char spaced[] = " \t a b \t";
    // Blanks and tabs are dropped at both ends, and the space between the letters stays.
    EXPECT_STREQ(SkipSpace(spaced), "a b");

    KeyInfoNode* chain = nullptr;
    // The chain has one node for each step of "points.1.y".
    ASSERT_EQ(GetSubKeyInfo(kAllKeys, "points.1.y", &chain), 0);
    std::vector<std::string> steps;
    for (KeyInfoNode* node = chain; node; node = node->next)
        steps.push_back(std::to_string(node->info.type) + ":" + std::to_string(node->index));
    // Each node holds the type of its table entry and an index. The index is 1 for the numeric
    // step and -1 for the named steps.
    EXPECT_EQ(steps, (std::vector<std::string>{"11:-1", "10:1", "5:-1"}));
    All rec = {};
    void* member = nullptr;
    const KeyInfo* entry = nullptr;
    // Following the chain from the record's address gives the address of points[1].y and the table
    // entry named "y".
    ASSERT_EQ(SubKeyInfoTraverse(chain, &rec, &member, &entry), 0);
    EXPECT_EQ(member, &rec.points[1].y);
    EXPECT_STREQ(entry->key, "y");
    EXPECT_EQ(IterateKeyInfoFree(chain), 0);

    {
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        // These paths hold an unknown member, an index equal to the count of 3, a non-digit index,
        // an index into a member that is not an array, an empty path and an empty step. Each gives
        // -2.
        for (const char* bad : {"point.z", "ints.3", "ints.x", "u8.1", "", "points..x"}) {
            // The chain is preset to a non-null value, so the check below shows that failure
            // writes null.
            chain = reinterpret_cast<KeyInfoNode*>(1);
            EXPECT_EQ(GetSubKeyInfo(kAllKeys, bad, &chain), -2) << bad;
            EXPECT_EQ(chain, nullptr);
        }
        EXPECT_NE(log.messages().find("sub path error"), std::string::npos);
    }
    // A null record pointer on the way.
    ASSERT_EQ(GetSubKeyInfo(kAllKeys, "tag.label", &chain), 0);
    // The path is valid, but rec.tag is null, so walking it to the label fails with -1.
    EXPECT_EQ(SubKeyInfoTraverse(chain, &rec, &member, &entry), -1);
    IterateKeyInfoFree(chain);
}

// Writes single members into a cJSON tree by path, and reads single members back.
TEST(JsonMap, SubRecordsByPath)
{
    All rec = {};
    rec.points[1] = {5, 6};
    Tag tag = {"old", 1};
    rec.tag = &tag;
    cJSON* json = cJSON_Parse(R"({"u8":1,"points":[{"x":0,"y":0}]})");
    // The element just past the array's end is added; an index-keyed path
    // is made where there is no array.
    ASSERT_EQ(SubObj2SubCjson(kAllKeys, "points.1", json, &rec), 0);
    ASSERT_EQ(SubObj2SubCjson(kAllKeys, "tag.label", json, &rec), 0);
    // The tree has no ints, so the step is made as an object keyed "2".
    ASSERT_EQ(SubObj2SubCjson(kAllKeys, "ints.2", json, &rec), 0);
    EXPECT_EQ(unformatted(json),
              R"({"u8":1,"points":[{"x":0,"y":0},{"x":5,"y":6}],"tag":{"label":"old"},"ints":{"2":0}})");
    EXPECT_LT(SubObj2SubCjson(kAllKeys, "point.z", json, &rec), 0);

    // Reading back one member by path.
    cJSON* source = cJSON_Parse(R"({"tag":{"label":"new"},"points":[{},{"x":-9}],"ints":{"1":4}})");
    // The label is written through rec.tag into the local Tag.
    ASSERT_EQ(SubCjson2SubObj(kAllKeys, "tag.label", source, &rec), 0);
    EXPECT_STREQ(tag.label, "new");
    ASSERT_EQ(SubCjson2SubObj(kAllKeys, "points.1.x", source, &rec), 0);
    EXPECT_EQ(rec.points[1].x, -9);
    ASSERT_EQ(SubCjson2SubObj(kAllKeys, "ints.1", source, &rec), 0);
    EXPECT_EQ(rec.ints[1], 4);
    // The path is valid in the table, but source has no u8, which gives -2. A null tree gives -1.
    EXPECT_EQ(SubCjson2SubObj(kAllKeys, "u8", source, &rec), -2); // not in the tree
    EXPECT_EQ(SubCjson2SubObj(kAllKeys, "u8", nullptr, &rec), -1);

    // PathToCjson replaces what is there; a hole in an array is refused.
    EXPECT_EQ(PathToCjson(json, "u8", cJSON_CreateString("one")), 0);
    // points has two elements, so index 5 would leave a hole and is refused.
    EXPECT_EQ(PathToCjson(json, "points.5", cJSON_CreateNull()), -1);
    EXPECT_EQ(PathToCjson(json, "u8.deeper", cJSON_CreateNull()), 0);
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "u8")), R"({"deeper":null})");
    cJSON_Delete(source);
    cJSON_Delete(json);
}

// Records each path it is given. Returning -4 for "stop" ends the walk, and that code is passed
// back to the caller.
int collect(const char* path, cJSON*, void* context)
{
    auto* paths = static_cast<std::vector<std::string>*>(context);
    paths->push_back(path);
    return std::string(path) == "stop" ? -4 : 0;
}

// Walks a tree depth-first. Array elements are named by their position and members are joined with
// dots. The test also updates trees from records.
TEST(JsonMap, TreeWalkAndUpdate)
{
    cJSON* json = cJSON_Parse(R"({"a":{"b":[1,{"c":2}]},"d":3})");
    std::vector<std::string> paths;
    ASSERT_EQ(CjsonTraverse(json, collect, &paths), 0);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a.b", "a.b.0", "a.b.1", "a.b.1.c", "d"}));
    cJSON_AddItemToObject(json, "stop", cJSON_CreateTrue());
    cJSON_AddItemToObject(json, "never", cJSON_CreateTrue());
    paths.clear();
    // The walk ends at "stop", so "never", added after it, is never visited.
    EXPECT_EQ(CjsonTraverse(json, collect, &paths), -4);
    EXPECT_EQ(paths.back(), "stop");
    cJSON_Delete(json);

    // An existing tree updated from a record: values in place, other JSON
    // types replaced, members the table does not know kept, missing ones
    // added in table order.
    Request req = {};
    snprintf(req.MsgName, sizeof(req.MsgName), "Fresh");
    req.number = 12;
    req.list[0] = 1;
    req.list[1] = 2;
    req.list[2] = 3;
    req.point = {7, 8};
    Tag tag = {"lbl", 4};
    req.tag = &tag;
    json = cJSON_Parse(R"({"msgname":"stale","number":"twelve","list":[9],"extra":true,"point":{"x":0,"z":1},
                          "tag":{"0":1}})");
    // The test checks these results of the update: msgname matches case-insensitively and keeps
    // its spelling, the text "twelve" becomes the number 12, and [9] becomes [1,2,3]. extra,
    // point's z and tag's "0" are kept. y, label and level are added inside their objects, and
    // after_list and note, both missing, are added last.
    ASSERT_EQ(SubCjsonFromObj(kRequestKeys, json, &req), 0);
    EXPECT_EQ(unformatted(json), R"({"msgname":"Fresh","number":12,"list":[1,2,3],"extra":true,)"
                                 R"("point":{"x":7,"z":1,"y":8},"tag":{"0":1,"label":"lbl","level":4},)"
                                 R"("after_list":0,"note":null})");
    // The index-keyed form is updated by index names.
    cJSON_ReplaceItemInObject(json, "list", cJSON_Parse(R"({"1":0,"x":5})"));
    // In an index-keyed list, "1" is set to list[1], which is 2, and "x" is kept. "0" and "2" are
    // missing, so they are added after them.
    ASSERT_EQ(SubCjsonFromObj(kRequestKeys, json, &req), 0);
    EXPECT_EQ(unformatted(cJSON_GetObjectItem(json, "list")), R"({"1":2,"x":5,"0":1,"2":3})");
    // A record pointer that is not set fails.
    req.tag = nullptr;
    {
        LogCapture log(Logger::DEBUG, LogCapture::kEveryLine);
        // With tag null, the update fails and logs the return code of the failing step.
        EXPECT_LT(SubCjsonFromObj(kRequestKeys, json, &req), 0);
        EXPECT_NE(log.messages().find("sub cjson Obj fun fail ret:"), std::string::npos);
    }
    cJSON_Delete(json);
}

// Writes a file and reads it back. The load and save calls give a different code for each failure.
TEST(JsonMap, Files)
{
    ASSERT_TRUE(installed("python3"));
    TempDir dir;
    All rec = {};
    ASSERT_EQ(JsonString2Obj(kAllKeys, run_peer("dump").c_str(), &rec), 0);
    std::string path = dir.path("all.json");
    ASSERT_EQ(JsonObj2File(path.c_str(), kAllKeys, &rec), 0);
    // The file's contents go through the same Python check as the text.
    run_peer("check", dir.read("all.json"));
    All back = {};
    ASSERT_EQ(JsonFile2Obj(path.c_str(), kAllKeys, &back), 0);
    EXPECT_EQ(back.u32, 3000000000u);
    EXPECT_STREQ(back.tag->label, "blue");
    // back and rec each hold their own allocations, so each is freed.
    JsonFreePtrMember(kAllKeys, &back);
    JsonFreePtrMember(kAllKeys, &rec);

    int error = 0;
    // A null path gives -1, a missing file -2 and unparsable JSON -5. The code comes back through
    // the error pointer together with a null result.
    EXPECT_EQ(LoadFile2CJson(nullptr, &error), nullptr);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(LoadFile2CJson(dir.path("missing").c_str(), &error), nullptr);
    EXPECT_EQ(error, -2);
    EXPECT_EQ(LoadFile2CJson(dir.write("bad.json", "{\"a\":").c_str(), &error), nullptr);
    EXPECT_EQ(error, -5);
    EXPECT_EQ(JsonFile2Obj(dir.path("missing").c_str(), kAllKeys, &back), -2);
    cJSON* json = cJSON_CreateObject();
    // A missing folder gives -3. /dev/full takes an open but fails the write, which gives -4, so
    // that check runs only when the device is writable.
    EXPECT_EQ(SaveCJson2File(dir.path("no/such/folder.json").c_str(), json), -3);
    EXPECT_EQ(SaveCJson2File(nullptr, json), -1);
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(SaveCJson2File("/dev/full", json), -4);
    }
    cJSON_Delete(json);
}

TEST(JsonMap, Helpers)
{
    // Only a non-empty string of digits passes. Empty gives -1, and any other character, a minus
    // sign included, gives -2.
    EXPECT_EQ(CheckStringDigital("0123"), 0);
    EXPECT_EQ(CheckStringDigital(""), -1);
    EXPECT_EQ(CheckStringDigital("12a"), -2);
    EXPECT_EQ(CheckStringDigital("-1"), -2);

    cJSON* json = cJSON_Parse(R"({"4":"four","b":"bee"})");
    cJSON* member = nullptr;
    int index = -1;
    // The member at position 0 is named "4", so its index is 4 and the member is returned.
    // Position 1 is named "b" and gives -2. Position 2 lies past the end and gives -1.
    ASSERT_EQ(cJSON_GetSubArrayIndex(json, 0, &member, &index), 0);
    EXPECT_EQ(index, 4);
    EXPECT_STREQ(member->valuestring, "four");
    EXPECT_EQ(cJSON_GetSubArrayIndex(json, 1, &member, &index), -2);
    EXPECT_EQ(cJSON_GetSubArrayIndex(json, 2, &member, &index), -1);

    cJSON* other = cJSON_CreateNull();
    // An item that is not in the tree is refused with -1, and the caller still owns it.
    EXPECT_EQ(cJSON_DelItemOfArray(json, other), -1);
    cJSON_Delete(other);
    EXPECT_EQ(cJSON_DelItemOfArray(json, member), 0);
    EXPECT_EQ(unformatted(json), R"({"b":"bee"})");

    uint16_t value = 65535;
    cJSON* number = cJSON_CreateNumber(0);
    // The number takes the U16 value 65535. A text type is refused with -1.
    EXPECT_EQ(CjsonNumberSet(number, KEY_U16, &value), 0);
    EXPECT_EQ(number->valuedouble, 65535);
    EXPECT_EQ(CjsonNumberSet(number, KEY_TEXT, &value), -1);
    cJSON_Delete(number);
    cJSON_Delete(json);

    All rec = {};
    void* element = nullptr;
    // For "ints", index 2 gives the address of ints[2]. Index 3, which equals the count, and index
    // -1 both give -1, as does an entry that is not an array.
    ASSERT_EQ(CheckArryIndexByKeyInfo(&kAllKeys[13], 2, &rec, &element), 0); // "ints"
    EXPECT_EQ(element, &rec.ints[2]);
    EXPECT_EQ(CheckArryIndexByKeyInfo(&kAllKeys[13], 3, &rec, &element), -1);
    EXPECT_EQ(CheckArryIndexByKeyInfo(&kAllKeys[13], -1, &rec, &element), -1);
    EXPECT_EQ(CheckArryIndexByKeyInfo(&kAllKeys[0], 0, &rec, &element), -1); // not an array
}

} // namespace
