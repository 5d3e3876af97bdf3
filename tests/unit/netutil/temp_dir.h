/*
 * TempDir makes a unique folder with mkdtemp under the system temporary directory and removes it,
 * with everything in it, when destroyed. ScopedEnv sets a variable and puts back its earlier
 * value, or unsets it if there was none. Both refuse copying, so each cleanup runs exactly once.
 */
#pragma once

// A scratch folder for one test (removed afterwards) and an environment
// variable set for the test's lifetime.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "netutil-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, so the string holds the real
        // name afterwards.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes `content` at `relative` below the folder, making the folders on the way.
    std::string write(const std::string& relative, const std::string& content, mode_t mode = 0644) const
    {
        std::filesystem::path file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        // Truncating means a second write replaces the content instead of extending it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        // chmod runs after the write, so the mode is applied exactly rather than filtered by the
        // umask.
        chmod(file.c_str(), mode);
        return file.string();
    }

    std::string read(const std::string& relative) const
    {
        std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
        // A missing file gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // old_ stays empty only when the variable was unset, so the destructor can tell unset from
        // set to an empty value.
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name passed in must outlive the object.
    const char* name_;
    std::optional<std::string> old_;
};
