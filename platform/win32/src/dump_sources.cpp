#include "dump_sources.h"

#include <fcntl.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "kq/machine/processes.h"

namespace kq::win32::dump {

namespace {

constexpr uint64_t kPage = 4096;
// A larger region is address space set aside, not memory: its pages are not looked at.
constexpr uint64_t kLargestLookedAt = 4ull << 30;

std::string proc(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool is_elf(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\x7F" "ELF", 4) == 0;
}

// The executable's Windows path: this process's own, another's from the machine's record.
std::wstring executable_name(pid_t pid, const std::string& host) {
  if (pid == getpid()) return image_path();
  try {
    if (auto row = kq::machine::find_process(pid)) return row->image;
    return kq::machine::image_path_of(host);
  } catch (const std::exception&) {
    return windows_module_name(host);
  }
}

std::vector<Module> own_modules() {
  struct Found {
    uint64_t base, end;
    std::string name;
    bool executable;
  };
  std::vector<Found> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        uint64_t low = UINT64_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          low = std::min<uint64_t>(low, header.p_vaddr & ~(kPage - 1));
          high = std::max<uint64_t>(high, header.p_vaddr + header.p_memsz);
        }
        if (high <= low) return 0;
        auto* list = static_cast<std::vector<Found>*>(data);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        list->push_back({info->dlpi_addr + low, info->dlpi_addr + high, name, list->empty() && name.empty()});
        return 0;
      },
      &found);
  std::vector<Module> modules;
  for (const Found& f : found)
    modules.push_back({f.base, f.end - f.base, f.executable ? image_path() : windows_module_name(f.name)});
  return modules;
}

}  // namespace

std::vector<Region> regions(pid_t pid) {
  std::vector<Region> map;
  std::ifstream in(proc(pid, "maps"));
  std::string line;
  while (std::getline(in, line)) {
    Region r;
    char perms[8] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, perms, &offset, &inode, &path_at) < 5)
      continue;
    r.start = start;
    r.end = end;
    r.read = perms[0] == 'r';
    r.write = perms[1] == 'w';
    r.execute = perms[2] == 'x';
    r.shared = perms[3] == 's';
    r.offset = offset;
    r.inode = inode;
    if (path_at > 0 && static_cast<size_t>(path_at) <= line.size()) r.path = line.substr(path_at);
    map.push_back(std::move(r));
  }
  return map;
}

const Region* region_at(const std::vector<Region>& map, uint64_t address) {
  auto it = std::upper_bound(map.begin(), map.end(), address,
                             [](uint64_t a, const Region& r) { return a < r.end; });
  return it != map.end() && it->start <= address ? &*it : nullptr;
}

std::vector<Module> modules(pid_t pid, const std::vector<Region>& map) {
  if (pid == getpid()) return own_modules();
  std::error_code ec;
  const std::string executable = std::filesystem::read_symlink(proc(pid, "exe"), ec).string();
  std::vector<Module> modules;
  for (size_t i = 0; i < map.size(); ++i) {
    const Region& r = map[i];
    // A module begins with the mapping of its file's start.
    if (!r.inode || r.offset != 0 || r.path.empty() || r.path[0] != '/') continue;
    uint64_t end = r.end;
    for (size_t j = i + 1; j < map.size() && map[j].path == r.path && map[j].start == end; ++j) end = map[j].end;
    if (r.path == executable) {
      modules.insert(modules.begin(), {r.start, end - r.start, executable_name(pid, r.path)});
    } else if (is_elf(r.path)) {
      modules.push_back({r.start, end - r.start, windows_module_name(r.path)});
    }
  }
  return modules;
}

size_t read(pid_t pid, uint64_t address, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    iovec local{static_cast<char*>(buffer) + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::vector<std::pair<uint64_t, uint64_t>> touched(pid_t pid, const Region& region) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (region.end - region.start > kLargestLookedAt) return runs;
  const int fd = ::open(proc(pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    runs.emplace_back(region.start, region.end);
    return runs;
  }
  std::vector<uint64_t> entries(1024);
  for (uint64_t page = region.start; page < region.end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(entries.size(), (region.end - page) / kPage));
    const ssize_t n = ::pread(fd, entries.data(), count * sizeof(uint64_t), static_cast<off_t>(page / kPage * 8));
    if (n <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(uint64_t); ++i, page += kPage) {
      // Bit 63: present; bit 62: swapped out.
      if (!(entries[i] >> 62)) continue;
      if (!runs.empty() && runs.back().second == page) runs.back().second = page + kPage;
      else runs.emplace_back(page, page + kPage);
    }
  }
  ::close(fd);
  return runs;
}

}  // namespace kq::win32::dump
