#pragma once

// The key=value rewriters' core on a file's text held in memory, for a
// caller that changes several files and stores them together
// (ConfigTransaction). The rewriters of kv_config.h are these edits applied
// to the file on disk.

#include <cstddef>
#include <optional>
#include <string>

// How a rewrite changes a file: every matching line (by key, or by a
// prefix) gives way to the replacement ("" drops it); with append, the
// replacement is added at the end when no line matched.
struct KvEdit {
    const char* who; // the call, for the log
    std::string name;
    bool by_prefix;
    std::string replacement;
    bool append;
    const char* open_mode; // as the call opens the file
    size_t line_size;      // a longer line is read as several
};

// The edits of AltConfig and AddOrAltConfig; none when the call would refuse
// the text (null, or holding a control character).
std::optional<KvEdit> alt_config_edit(const char* key, const char* value);
std::optional<KvEdit> add_or_alt_config_edit(const char* key, const char* value);

// Makes the edit in a file's text. false, text unchanged, when the memory
// for it runs out.
bool kv_edit_text(std::string* text, const KvEdit& edit);
