/*
 * Gives a test its own folder under /tmp, made with mkdtemp on construction and removed with all
 * it holds on destruction. Helpers write, read, test for and list files; paths are the folder
 * joined with a name.
 */
#pragma once

// A fresh folder for one test's files, removed with everything in it.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/configtest.XXXXXX";
        // mkdtemp fills in the template in place, so the name is copied into dir_ before tmpl goes
        // out of scope; on failure dir_ stays empty and made() is false.
        if (const char* made = mkdtemp(tmpl)) dir_ = made;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool made() const { return !dir_.empty(); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes the file and returns its path.
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static bool exists(const std::string& file)
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0;
    }

    // Names of everything in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string dir_;
};
