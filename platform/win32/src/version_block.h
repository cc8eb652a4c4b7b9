// A binary's version resource: the text of its ELF section ".kq_version" and the
// VS_VERSIONINFO block built from it (GetFileVersionInfoW, the resource functions).
#pragma once
#include <string>

namespace kq::win32 {

// The section's text of the binary at a host path; false with the last error:
// ERROR_RESOURCE_TYPE_NOT_FOUND without the section, ERROR_BAD_EXE_FORMAT for a file
// that is no binary.
bool read_version_section(const std::string& host_path, std::string* section);
// The VS_VERSIONINFO block of a section's text; false (ERROR_RESOURCE_DATA_NOT_FOUND)
// when the text is not a version description.
bool build_version_block(const std::string& section, std::string* block);

}  // namespace kq::win32
