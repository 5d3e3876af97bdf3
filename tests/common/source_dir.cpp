/*
 * Picks the source folder: a non-empty $BOX_SOURCE_DIR, else the build-time macro
 * BOX_BUILT_SOURCE_DIR.
 */
#include "common/source_dir.h"

#include <cstdlib>

std::string source_dir()
{
    const char* dir = std::getenv("BOX_SOURCE_DIR");
    return dir && *dir ? dir : BOX_BUILT_SOURCE_DIR;
}
