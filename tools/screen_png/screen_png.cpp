// Writes the virtual display's current picture as a PNG file.
//
//   screen_png OUT.png [SCREEN]
//
// SCREEN defaults to the picture of the box whose root is $BOX_ROOT
// ($BOX_ROOT/tmp/vdrm/screen) or, without BOX_ROOT, of the box scripts/run
// starts: its root run-root lies beside the build folder this tool is in.

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drm/virtual_screen.h"

static int write_png(const char* path, const VirtualScreen& screen)
{
    FILE* out = fopen(path, "wb");
    if (!out) {
        perror(path);
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(out);
        fprintf(stderr, "%s: cannot write PNG\n", path);
        return -1;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, screen.width, screen.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(screen.width) * 3);
    for (uint32_t y = 0; y < screen.height; ++y) {
        for (uint32_t x = 0; x < screen.width; ++x) {
            uint32_t rgb = screen.rgb(x, y);
            row[x * 3] = static_cast<png_byte>(rgb >> 16);
            row[x * 3 + 1] = static_cast<png_byte>(rgb >> 8);
            row[x * 3 + 2] = static_cast<png_byte>(rgb);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(out) == 0 ? 0 : -1;
}

// <build folder>/../run-root, from where this program lies.
static std::string run_root_beside_build()
{
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (len <= 0) return "run-root";
    std::string path(exe, static_cast<size_t>(len));
    for (int up = 0; up < 2; ++up) {
        size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    return path + "/run-root";
}

static void usage(FILE* to, const char* program)
{
    fprintf(to,
            "usage: %s OUT.png [SCREEN]\n"
            "Writes the box's screen as a PNG file: the picture file SCREEN, else the one of the box\n"
            "whose root is $BOX_ROOT, else the one of the box scripts/run starts.\n",
            program);
}

int main(int argc, char** argv)
{
    // Options are asked for help or mistyped; neither names a file to write.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout, argv[0]);
            return 0;
        }
        if (arg[0] == '-') {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (argc < 2 || argc > 3) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (!getenv("BOX_ROOT")) setenv("BOX_ROOT", run_root_beside_build().c_str(), 1);
    std::string source = argc == 3 ? argv[2] : virtual_screen_path();
    VirtualScreen screen;
    if (read_virtual_screen(source, screen) != 0) {
        fprintf(stderr, "%s: no picture\n", source.c_str());
        return 1;
    }
    if (screen.width == 0 || screen.height == 0) {
        fprintf(stderr, "%s: the output is off\n", source.c_str());
        return 1;
    }
    return write_png(argv[1], screen) == 0 ? 0 : 1;
}
