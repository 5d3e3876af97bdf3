#pragma once

// A scratch folder for one test (removed with everything in it afterwards)
// and an environment variable set for a test's lifetime.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/boxtest.XXXXXX";
        if (const char* made = mkdtemp(pattern)) path_ = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string path(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes `content` at `relative` below the folder, making the folders on
    // the way, and returns the file's path.
    std::string write(const std::string& relative, const std::string& content, mode_t mode = 0644) const
    {
        return write_file(path(relative), content, mode);
    }

    // Writes `content` at the absolute path `file`, making the folders on the way.
    static std::string write_file(const std::string& file, const std::string& content, mode_t mode = 0644)
    {
        std::filesystem::path at = file;
        std::filesystem::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
        chmod(at.c_str(), mode);
        return at.string();
    }

    std::string read(const std::string& relative) const { return read_file(path(relative)); }

    // Names of everything directly in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::string read_file(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static bool file_exists(const std::string& file)
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0;
    }

private:
    std::string path_;
};

// The lines of a text, without their line feeds.
inline std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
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
    const char* name_;
    std::optional<std::string> old_;
};
