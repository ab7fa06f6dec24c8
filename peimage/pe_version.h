// The file version an image's version resource gives, read from the file's
// bytes through the checked view (pe_file), so that no library of the
// system's has to be loaded to read it: what an installer compares and
// what the file's properties show. Platform-free, like the parser.
#pragma once
#include <cstdint>
#include <string>
#include "peimage/pe_file.h"

enum class version_found {
  none,     // no version resource, or one without the fixed file information
  found,    // the fields below
  damaged,  // a version resource whose bytes do not lie in the image, or larger than one can be
};

struct file_version_info {
  version_found state = version_found::none;
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

// A real version resource takes a few kilobytes; more is a damaged one.
constexpr uint32_t largest_version_resource = 1 << 20;

// The resource numbered VS_VERSION_INFO (1) of the type RT_VERSION, in its
// first language, as the system's version functions find it: a
// VS_VERSIONINFO block, its value the fixed file information
// (VS_FIXEDFILEINFO: signature 0xFEEF04BD, then the structure's version,
// then the file version's high and low words). The image needs only sound
// headers (pe.headers_ok()).
file_version_info version_of(const pe_file& pe);

// "major.minor.build.revision", or "" when not found.
std::string version_text(const file_version_info& v);
