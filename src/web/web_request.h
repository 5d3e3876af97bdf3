#pragma once

// What the request hook and the API sections share (not for other folders).

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "log_budget.h"
#include "web/web_param.h"

struct mg_connection;

// The block the server was started with (written before it starts, read only after).
extern WebParam g_stWebParam;

// Logs through the block's log slot.
#define WEB_LOG(level, ...) g_stWebParam.MainLog((level), __VA_ARGS__)

// The lines that anyone who reaches the port can have written (a refused
// login, a request whose fields hold control characters) share this budget,
// so that a flood of such requests costs a few lines a second.
SharedLogBudget& web_request_log();

// A query-string variable, URL-decoded, into buf (zeroed first). Its length;
// 0 when absent or empty, -1 (buf left empty) when longer than the buffer
// holds with its terminator.
int query_var(const mg_connection* conn, const char* name, char* buf, size_t size);

// The API's 200 reply with a JSON body.
void send_json_reply(mg_connection* conn, const std::string& body);

// Runs the section's action, filling result; the status for "err_code".
int run_api_section(mg_connection* conn, const char* section, const char* action, cJSON* result);

// Stores the multipart file of the request in the upload folder under a
// name of the server's own choosing, copied into name. A body longer than
// max_file_bytes and its form's framing, longer than the folder has room
// for, or of no stated length is refused before anything is stored, with a
// log line naming the kind of file. 1 when a file was stored, else 0
// (nothing left behind).
int store_upload(mg_connection* conn, char* name, size_t size, uint64_t max_file_bytes, const char* kind);
// Removes a stored upload once its callback is done with it.
void remove_upload(const char* name);

// The "username" cookie of the request ("" when absent).
void cookie_user(const mg_connection* conn, char* user, size_t size);
