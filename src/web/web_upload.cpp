// Uploads of the web API: the first file of a multipart body is stored in
// the upload folder under a name the server makes itself, so a client's
// file name can never reach another file or a command.
#include <civetweb.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boxroot/box_root.h"
#include "log/Logging.h"
#include "web/web_request.h"

namespace {

constexpr const char* kUploadPrefix = "web-upload-";
// What a multipart body carries besides the file: its boundaries and the
// part's headers, with room to spare.
constexpr uint64_t kFormOverhead = 64 * 1024;
constexpr const char* kMultipart = "multipart/form-data";

uint64_t free_bytes(const std::string& dir)
{
    struct statvfs fs;
    return statvfs(dir.c_str(), &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

// The body is read only when its length is stated and fits both what the
// kind of file can be and the room in the upload folder; the server reads
// no more than the stated length, so nothing larger is ever stored.
bool body_allowed(const mg_connection* conn, const std::string& dir, uint64_t max_file_bytes, const char* kind)
{
    // Only a multipart form carries a file. The server library's reading of
    // other forms loops for good on a NUL byte in the body.
    const char* type = mg_get_header(conn, "Content-Type");
    if (!type || strncasecmp(type, kMultipart, strlen(kMultipart)) != 0) {
        LOG_ERROR << "upload of " << kind << " refused: the body is not a multipart form";
        return false;
    }
    const mg_request_info* info = mg_get_request_info(conn);
    const long long length = info ? info->content_length : -1;
    if (length < 0) {
        LOG_ERROR << "upload of " << kind << " refused: the request states no Content-Length";
        return false;
    }
    const uint64_t room = free_bytes(dir);
    const uint64_t most = std::min(max_file_bytes > UINT64_MAX - kFormOverhead ? UINT64_MAX : max_file_bytes + kFormOverhead, room);
    if (static_cast<uint64_t>(length) > most) {
        LOG_ERROR << "upload of " << kind << " refused: " << length << " bytes, at most " << most << " ("
                  << max_file_bytes << " for " << kind << ", " << room << " free)";
        return false;
    }
    return true;
}

struct UploadState {
    std::string dir;
    std::string path; // made by the first file field
    int stored = 0;
};

int field_found(const char* key, const char* filename, char* path, size_t pathlen, void* user)
{
    UploadState& state = *static_cast<UploadState*>(user);
    if (!filename || !*filename || !state.path.empty()) return MG_FORM_FIELD_STORAGE_SKIP;
    std::string name = state.dir + "/" + kUploadPrefix + "XXXXXX";
    if (name.size() >= pathlen) return MG_FORM_FIELD_STORAGE_SKIP;
    int fd = mkstemp(name.data());
    if (fd < 0) return MG_FORM_FIELD_STORAGE_SKIP;
    close(fd);
    state.path = name;
    memcpy(path, name.c_str(), name.size() + 1);
    return MG_FORM_FIELD_STORAGE_STORE;
}

int field_get(const char*, const char*, size_t, void*) { return MG_FORM_FIELD_HANDLE_NEXT; }

int field_store(const char* path, long long, void* user)
{
    UploadState& state = *static_cast<UploadState*>(user);
    if (path && state.path == path) state.stored = 1;
    return MG_FORM_FIELD_HANDLE_NEXT;
}

} // namespace

int store_upload(mg_connection* conn, char* name, size_t size, uint64_t max_file_bytes, const char* kind)
{
    memset(name, 0, size);
    if (!g_stWebParam.upload_dir[0]) return 0;
    UploadState state;
    state.dir = box_path(g_stWebParam.upload_dir);
    if (!body_allowed(conn, state.dir, max_file_bytes, kind)) return 0;
    mg_form_data_handler handler = {field_found, field_get, field_store, &state};
    mg_handle_form_request(conn, &handler);
    if (state.path.empty()) return 0;
    std::string base = state.path.substr(state.dir.size() + 1);
    if (!state.stored || base.size() >= size) {
        unlink(state.path.c_str());
        return 0;
    }
    memcpy(name, base.c_str(), base.size() + 1);
    return 1;
}

void remove_upload(const char* name)
{
    if (!name || strncmp(name, kUploadPrefix, strlen(kUploadPrefix)) != 0 || strchr(name, '/')) return;
    unlink((box_path(g_stWebParam.upload_dir) + "/" + name).c_str());
}
