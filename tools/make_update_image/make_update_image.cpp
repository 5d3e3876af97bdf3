// make_update_image: writes a firmware image for the box's update
// (update_rk3566.img, uploaded on the web page or found on a USB disk) of
// partition images, one item for each NAME=FILE, in the order given, each
// written to the partition NAME. The "parameter" item is the text whose
// mtdparts line lays the partitions out (the box writes the partition table
// from it); the "bootloader" item is the image's boot part too.
//
//   make_update_image OUTPUT NAME=FILE [NAME=FILE ...]
//
// Example:
//   make_update_image update_rk3566.img parameter=parameter.txt boot=boot.img rootfs=rootfs.img
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "update_image.h"

namespace {

void usage(FILE* to)
{
    fprintf(to, "usage: make_update_image OUTPUT NAME=FILE [NAME=FILE ...]\n"
                "Writes OUTPUT, a firmware image whose items are the FILEs, in this order, each for\n"
                "the partition NAME (\"parameter\": the partition layout; \"bootloader\": the boot part).\n");
}

// The whole of a file; false with errno set when it cannot be read (a
// folder among them).
bool read_file(const std::string& path, std::string* bytes)
{
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) return false;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0) bytes->append(buffer, n);
    const bool read = !ferror(in);
    const int error = errno;
    fclose(in);
    errno = error;
    return read;
}

// The file name an item keeps in the package: FILE without its folders.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc < 3 || argv[1][0] == '-') {
        usage(stderr);
        return 2;
    }
    const std::string output = argv[1];
    std::vector<update_image::Item> items;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        if (equals == std::string::npos) {
            fprintf(stderr, "make_update_image: %s is not NAME=FILE\n", arg.c_str());
            return 2;
        }
        update_image::Item item{arg.substr(0, equals), "", base_name(arg.substr(equals + 1))};
        if (!read_file(arg.substr(equals + 1), &item.data)) {
            fprintf(stderr, "make_update_image: %s: %s\n", arg.substr(equals + 1).c_str(), strerror(errno));
            return 1;
        }
        items.push_back(std::move(item));
    }
    const std::string why = update_image::check_items(items);
    if (!why.empty()) {
        fprintf(stderr, "make_update_image: %s\n", why.c_str());
        return 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << update_image::make_image(items);
    out.close();
    if (!out) {
        fprintf(stderr, "make_update_image: %s: cannot be written\n", output.c_str());
        remove(output.c_str());
        return 1;
    }
    return 0;
}
