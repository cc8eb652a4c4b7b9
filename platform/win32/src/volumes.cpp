// Volumes of the machine and their DOS device names. The image lists them under
// "hardware.volumes": {"guid", "device", "mount" (drive root or absent), "label",
// "filesystem", "serial"}; an image without the list has drive C: alone.
#include <cwctype>
#include <vector>

#include "image_facts.h"
#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;
using namespace kq::win32;

namespace {

struct Volume {
  std::wstring name;    // \\?\Volume{...}\ (with the trailing backslash)
  std::wstring device;  // \Device\HarddiskVolumeN
  std::wstring mount;   // C:\ or empty
  std::wstring label;
  std::wstring filesystem;
  DWORD serial = 0;
};

std::vector<Volume> volumes() {
  Json::Value list = image_facts("hardware")["volumes"];
  if (!list.isArray() || list.empty()) {
    list = Json::Value(Json::arrayValue);
    Json::Value c;
    c["guid"] = "{5c1b2a3e-0d4f-4e8a-9b61-3a7f0c2d9e41}";
    c["device"] = "\\Device\\HarddiskVolume3";
    c["mount"] = "C:\\";
    list.append(c);
  }
  std::vector<Volume> out;
  for (const auto& v : list) {
    Volume vol;
    vol.name = L"\\\\?\\Volume" + text::from_utf8(v["guid"].asString()) + L"\\";
    vol.device = text::from_utf8(v["device"].asString());
    vol.mount = text::from_utf8(v.get("mount", "").asString());
    vol.label = text::from_utf8(v.get("label", "").asString());
    vol.filesystem = text::from_utf8(v.get("filesystem", "NTFS").asString());
    vol.serial = static_cast<DWORD>(v.get("serial", 0x2A6C1F3Eu).asUInt());
    out.push_back(std::move(vol));
  }
  return out;
}

// The volume whose GUID name is given (with or without the trailing backslash).
const Volume* by_name(const std::vector<Volume>& all, std::wstring_view name) {
  if (!name.empty() && name.back() == L'\\') name.remove_suffix(1);
  for (const auto& v : all)
    if (text::iequals(std::wstring_view(v.name).substr(0, v.name.size() - 1), name)) return &v;
  return nullptr;
}

const Volume* by_mount(const std::vector<Volume>& all, std::wstring_view root) {
  for (const auto& v : all)
    if (!v.mount.empty() && text::iequals(v.mount, root)) return &v;
  return nullptr;
}

// "C:\" for a path on a drive, "\\?\Volume{...}\" for a path under a volume name.
std::wstring root_of(std::wstring_view path) {
  if (path.size() >= 2 && std::iswalpha(path[0]) && path[1] == L':') return {path[0], L':', L'\\'};
  if (path.size() > 4 && (path.substr(0, 4) == L"\\\\?\\" || path.substr(0, 4) == L"\\\\.\\")) {
    size_t end = path.find(L'\\', 4);
    return std::wstring(L"\\\\?\\") + std::wstring(path.substr(4, end == std::wstring_view::npos ? end : end - 4)) + L"\\";
  }
  return {};
}

class VolumeFind : public Object {
 public:
  std::vector<Volume> all;
  size_t next = 0;
};

BOOL copy_name(const std::wstring& name, LPWSTR buffer, DWORD size) {
  if (!buffer || size <= name.size()) return fail(ERROR_FILENAME_EXCED_RANGE);
  copy_out(name, buffer, size);
  return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI FindFirstVolumeW(LPWSTR buffer, DWORD size) {
  auto find = std::make_shared<VolumeFind>();
  find->all = volumes();
  if (!copy_name(find->all[0].name, buffer, size)) return INVALID_HANDLE_VALUE;
  find->next = 1;
  return handle_insert(find);
}

BOOL WINAPI FindNextVolumeW(HANDLE h, LPWSTR buffer, DWORD size) {
  auto find = handle_get_as<VolumeFind>(h);
  if (!find) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->all.size()) return fail(ERROR_NO_MORE_FILES);
  if (!copy_name(find->all[find->next].name, buffer, size)) return FALSE;
  ++find->next;
  return TRUE;
}

BOOL WINAPI FindVolumeClose(HANDLE h) {
  if (!handle_get_as<VolumeFind>(h)) return fail(ERROR_INVALID_HANDLE);
  handle_close(h);
  return TRUE;
}

DWORD WINAPI GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
  std::wstring list;
  for (const auto& v : volumes())
    if (!v.mount.empty()) list += v.mount + L'\0';
  if (size <= list.size() || !buffer) return static_cast<DWORD>(list.size() + 1);
  list.copy(buffer, list.size());
  buffer[list.size()] = 0;
  return static_cast<DWORD>(list.size());
}

DWORD WINAPI QueryDosDeviceW(LPCWSTR device, LPWSTR target, DWORD max) {
  std::vector<Volume> all = volumes();
  std::wstring out;  // a list of texts, each with its zero, and a final zero
  if (!device) {
    for (const auto& v : all) {
      if (!v.mount.empty()) out += v.mount.substr(0, 2) + L'\0';
      out += v.name.substr(4, v.name.size() - 5) + L'\0';
    }
  } else {
    std::wstring_view d(device);
    const Volume* hit = nullptr;
    if (d.size() == 2 && d[1] == L':') hit = by_mount(all, std::wstring(d) + L"\\");
    else if (text::iequals(d.substr(0, std::min<size_t>(d.size(), 6)), L"Volume")) hit = by_name(all, L"\\\\?\\" + std::wstring(d));
    if (!hit) return fail(ERROR_FILE_NOT_FOUND, DWORD(0));
    out = hit->device + L'\0';
  }
  out += L'\0';
  if (!target || max < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  out.copy(target, out.size());
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(out.size());
}

BOOL WINAPI GetVolumePathNamesForVolumeNameW(LPCWSTR volume, LPWCH names, DWORD size, PDWORD returned) {
  if (!volume || !*volume || volume[wcslen(volume) - 1] != L'\\') return fail(ERROR_INVALID_NAME);
  std::vector<Volume> all = volumes();
  const Volume* v = by_name(all, volume);
  if (!v) return fail(ERROR_FILE_NOT_FOUND);
  std::wstring list = v->mount.empty() ? std::wstring(1, L'\0') : v->mount + L'\0' + L'\0';
  if (returned) *returned = static_cast<DWORD>(list.size());
  if (!names || size < list.size()) return fail(ERROR_MORE_DATA);
  list.copy(names, list.size());
  return TRUE;
}

BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR mount, LPWSTR name, DWORD size) {
  if (!mount || !*mount || mount[wcslen(mount) - 1] != L'\\') return fail(ERROR_INVALID_PARAMETER);
  std::vector<Volume> all = volumes();
  const Volume* v = by_mount(all, mount);
  if (!v) v = by_name(all, mount);
  if (!v) return fail(ERROR_FILE_NOT_FOUND);
  return copy_name(v->name, name, size);
}

BOOL WINAPI GetVolumePathNameW(LPCWSTR path, LPWSTR out, DWORD size) {
  if (!path || !*path) return fail(ERROR_INVALID_PARAMETER);
  std::wstring_view p(path);
  bool device_form = p.size() > 4 && p[0] == L'\\' && p[1] == L'\\';
  std::wstring root = root_of(device_form ? std::wstring(p) : full_path(p));
  std::vector<Volume> all = volumes();
  if (root.empty() || (!by_mount(all, root) && !by_name(all, root))) return fail(ERROR_INVALID_NAME);
  return copy_name(root, out, size);
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD label_size, LPDWORD serial, LPDWORD max_component,
                                  LPDWORD flags, LPWSTR fs_name, DWORD fs_size) {
  std::wstring r = root ? std::wstring(root) : L"C:\\";
  if (r.empty() || r.back() != L'\\') return fail(ERROR_INVALID_NAME);
  std::vector<Volume> all = volumes();
  const Volume* v = by_mount(all, r);
  if (!v) v = by_name(all, r);
  if (!v) return fail(ERROR_PATH_NOT_FOUND);
  if ((label && label_size <= v->label.size()) || (fs_name && fs_size <= v->filesystem.size()))
    return fail(ERROR_BAD_LENGTH);
  if (label) copy_out(v->label, label, label_size);
  if (fs_name) copy_out(v->filesystem, fs_name, fs_size);
  if (serial) *serial = v->serial;
  if (max_component) *max_component = 255;
  // Case-sensitive search, preserved case, Unicode names, persistent ACLs.
  if (flags) *flags = 0x0000000F;
  return TRUE;
}

}  // extern "C"
