// Properties of the file system under a folder that some tests need. The temp folder's
// may lack them (tmpfs never hands a freed inode number out again; an older tmpfs keeps no
// user extended attributes): a test that needs one makes it happen, or skips that one
// case with `lacks`' text, which names the property.
#pragma once
#include <string>

namespace kq::testing {

// Whether files under `folder` take user.* extended attributes.
bool keeps_user_xattrs(const std::string& folder);
// Whether files under `folder` report a birth time (statx STATX_BTIME).
bool keeps_birth_time(const std::string& folder);
// "the file system of <folder> (type 0x…) <what>", e.g. what = "keeps no birth time".
std::string lacks(const std::string& folder, const std::string& what);

// The library that, preloaded (LD_PRELOAD) into a child with KQ_FS_WITHOUT set to
// "user_xattr", "birth_time" or both (comma-separated), shows it a file system without
// those properties.
std::string fs_without_library();

}  // namespace kq::testing
