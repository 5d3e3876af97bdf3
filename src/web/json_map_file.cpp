// Records and JSON trees read from and written to files.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/json_map.h"

namespace {

// A settings file is small; anything larger is not read into memory.
constexpr long kMaxFile = 16L << 20;

} // namespace

cJSON* LoadFile2CJson(const char* path, int* error)
{
    int ignored;
    // A null error pointer is allowed; the code is then written to a local and discarded.
    if (!error) error = &ignored;
    if (!path) {
        *error = -1;
        return nullptr;
    }
    FILE* file = fopen(path, "rbe");
    if (!file) {
        *error = -2;
        return nullptr;
    }
    struct stat st;
    // The size is -1 when fstat fails or the path is not a regular file (a directory or a pipe,
    // say); that case is reported as -2, like a file that cannot be opened.
    long size = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : -1;
    // The extra byte holds the terminator cJSON_Parse needs. A file over 16 MiB gets no buffer and
    // reports -3, the same as a failed malloc.
    char* text = size >= 0 && size <= kMaxFile ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
    if (!text) {
        fclose(file);
        *error = size < 0 ? -2 : -3;
        return nullptr;
    }
    size_t got = fread(text, 1, static_cast<size_t>(size), file);
    fclose(file);
    if (got != static_cast<size_t>(size)) {
        free(text);
        *error = -4;
        return nullptr;
    }
    text[size] = '\0';
    cJSON* json = cJSON_Parse(text);
    free(text);
    *error = json ? 0 : -5;
    return json;
}

int SaveCJson2File(const char* path, const cJSON* json)
{
    if (!path || !json) return -1;
    char* text = cJSON_Print(json);
    if (!text) return -2;
    // "e" asks glibc for a close-on-exec descriptor; "w" truncates the file, so a failed write can
    // leave it partly written.
    FILE* file = fopen(path, "wbe");
    if (!file) {
        cJSON_free(text);
        return -3;
    }
    size_t length = strlen(text);
    bool whole = fwrite(text, 1, length, file) == length;
    // fclose flushes the buffered text, so its failure also counts as a short write. It runs even
    // when fwrite already failed, so the stream is always closed.
    whole = fclose(file) == 0 && whole;
    cJSON_free(text);
    return whole ? 0 : -4;
}

int JsonFile2Obj(const char* path, const KeyInfo* table, void* record)
{
    if (!path || !table || !record) return -1;
    int error = 0;
    cJSON* json = LoadFile2CJson(path, &error);
    if (!json) return error;
    int rc = CJson2Obj(table, json, record);
    cJSON_Delete(json);
    return rc;
}

int JsonObj2File(const char* path, const KeyInfo* table, const void* record)
{
    if (!path || !table || !record) return -1;
    cJSON* json = cJSON_CreateObject();
    if (!json) return -2;
    int rc = Obj2CJson(table, json, record);
    // Nothing is written when Obj2CJson fails; its code is returned instead.
    if (rc == 0) rc = SaveCJson2File(path, json);
    cJSON_Delete(json);
    return rc;
}
