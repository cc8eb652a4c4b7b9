// The minidump writer: a real minidump of the records the stand-in knows (header, the
// dumping thread, the loaded modules, the exception with its context, the caller's
// streams; no memory, so a dump stays small whatever the type).
// The image's "dbghelp.fail_types" lists type masks: a write whose type holds every bit
// of one of them fails with ERROR_PARTIAL_COPY and writes nothing (mask 0 fails all).
#include <dbghelp.h>
#include <dlfcn.h>
#include <fileapi.h>
#include <link.h>
#include <processthreadsapi.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "image_facts.h"
#include "internal.h"

namespace {

struct Directory {
  ULONG type;
  ULONG size;
  ULONG rva;
};

void put(std::vector<char>& out, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

template <typename T>
void put_value(std::vector<char>& out, T value) {
  put(out, &value, sizeof value);
}

bool refused(MINIDUMP_TYPE type) {
  const Json::Value facts = kq::win32::image_facts("dbghelp");
  for (const auto& mask : facts["fail_types"]) {
    const ULONG bits = mask.asUInt();
    if ((static_cast<ULONG>(type) & bits) == bits) return true;
  }
  return false;
}

// The module list: each loaded image's base, size and name (a MINIDUMP_STRING after the
// records: byte length, then UTF-16 text).
std::vector<char> module_list() {
  struct Module {
    uint64_t base;
    ULONG size;
    std::string name;
  };
  std::vector<Module> modules;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* list = static_cast<std::vector<Module>*>(data);
        uint64_t end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD)
            end = std::max<uint64_t>(end, info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
        list->push_back({info->dlpi_addr, static_cast<ULONG>(end), info->dlpi_name ? info->dlpi_name : ""});
        return 0;
      },
      &modules);
  constexpr size_t kRecord = 108;
  std::vector<char> out;
  put_value<ULONG>(out, static_cast<ULONG>(modules.size()));
  const size_t names_at = out.size() + modules.size() * kRecord;
  std::vector<char> names;
  for (const Module& m : modules) {
    std::vector<char> record;
    put_value<uint64_t>(record, m.base);
    put_value<ULONG>(record, m.size);
    put_value<ULONG>(record, 0);  // checksum
    put_value<ULONG>(record, 0);  // time stamp
    put_value<ULONG>(record, 0);  // name, set below
    record.resize(kRecord, 0);
    // Callers add the stream's own offset to this one when they place the stream.
    const ULONG name_offset = static_cast<ULONG>(names_at + names.size());
    std::memcpy(record.data() + 20, &name_offset, sizeof name_offset);
    put(out, record.data(), record.size());
    put_value<ULONG>(names, static_cast<ULONG>(m.name.size() * 2));
    for (char c : m.name) put_value<uint16_t>(names, static_cast<unsigned char>(c));
    put_value<uint16_t>(names, 0);
  }
  put(out, names.data(), names.size());
  return out;
}

}  // namespace

BOOL WINAPI MiniDumpWriteDump(HANDLE /*hProcess*/, DWORD /*ProcessId*/, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION /*CallbackParam*/) {
  if (refused(DumpType)) return kq::win32::fail(ERROR_PARTIAL_COPY);
  struct Stream {
    ULONG type;
    std::vector<char> data;
    std::vector<size_t> relative;  // places in the data that hold offsets from its start
  };
  std::vector<Stream> streams;
  const DWORD thread = ExceptionParam ? ExceptionParam->ThreadId : GetCurrentThreadId();
  {
    // One thread, the dumping one, without its stack memory or context.
    Stream list{ThreadListStream, {}, {}};
    put_value<ULONG>(list.data, 1);
    put_value<ULONG>(list.data, thread);
    list.data.resize(list.data.size() + 44, 0);
    streams.push_back(std::move(list));
  }
  {
    Stream modules{ModuleListStream, module_list(), {}};
    ULONG count = 0;
    std::memcpy(&count, modules.data.data(), sizeof count);
    for (ULONG i = 0; i < count; ++i) modules.relative.push_back(4 + i * 108 + 20);
    streams.push_back(std::move(modules));
  }
  if (ExceptionParam && ExceptionParam->ExceptionPointers && ExceptionParam->ExceptionPointers->ExceptionRecord) {
    const EXCEPTION_RECORD& record = *ExceptionParam->ExceptionPointers->ExceptionRecord;
    const CONTEXT* context = ExceptionParam->ExceptionPointers->ContextRecord;
    Stream exception{ExceptionStream, {}, {}};
    put_value<ULONG>(exception.data, ExceptionParam->ThreadId);
    put_value<ULONG>(exception.data, 0);  // alignment
    put_value<ULONG>(exception.data, record.ExceptionCode);
    put_value<ULONG>(exception.data, record.ExceptionFlags);
    put_value<uint64_t>(exception.data, 0);  // nested record
    put_value<uint64_t>(exception.data, reinterpret_cast<uint64_t>(record.ExceptionAddress));
    const ULONG count = record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS
                                                                               : record.NumberParameters;
    put_value<ULONG>(exception.data, count);
    put_value<ULONG>(exception.data, 0);  // alignment
    for (ULONG i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
      put_value<uint64_t>(exception.data, i < count ? record.ExceptionInformation[i] : 0);
    // The thread's context follows the record.
    const ULONG context_size = context ? static_cast<ULONG>(sizeof(CONTEXT)) : 0;
    put_value<ULONG>(exception.data, context_size);
    exception.relative.push_back(exception.data.size());
    put_value<ULONG>(exception.data, static_cast<ULONG>(exception.data.size() + sizeof(ULONG)));
    if (context) put(exception.data, context, sizeof(CONTEXT));
    streams.push_back(std::move(exception));
  }
  if (UserStreamParam) {
    for (ULONG i = 0; i < UserStreamParam->UserStreamCount; ++i) {
      const MINIDUMP_USER_STREAM& user = UserStreamParam->UserStreamArray[i];
      Stream stream{user.Type, {}, {}};
      if (user.Buffer && user.Type == CommentStreamW) {
        // The file holds UTF-16 text; the caller's characters are WCHARs.
        const auto* text = static_cast<const WCHAR*>(user.Buffer);
        for (size_t c = 0; c < user.BufferSize / sizeof(WCHAR); ++c) {
          const uint32_t code = static_cast<uint32_t>(text[c]);
          if (code > 0xFFFF) {
            put_value<uint16_t>(stream.data, static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
            put_value<uint16_t>(stream.data, static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
          } else {
            put_value<uint16_t>(stream.data, static_cast<uint16_t>(code));
          }
        }
      } else if (user.Buffer) {
        put(stream.data, user.Buffer, user.BufferSize);
      }
      streams.push_back(std::move(stream));
    }
  }

  std::vector<char> out;
  const ULONG header_size = 32;
  put_value<ULONG>(out, MINIDUMP_SIGNATURE);
  put_value<ULONG>(out, MINIDUMP_VERSION);
  put_value<ULONG>(out, static_cast<ULONG>(streams.size()));
  put_value<ULONG>(out, header_size);
  put_value<ULONG>(out, 0);  // checksum
  put_value<ULONG>(out, static_cast<ULONG>(std::time(nullptr)));
  put_value<uint64_t>(out, static_cast<uint64_t>(DumpType));
  ULONG rva = header_size + static_cast<ULONG>(streams.size() * sizeof(Directory));
  for (Stream& stream : streams) {
    put_value(out, Directory{stream.type, static_cast<ULONG>(stream.data.size()), rva});
    for (size_t at : stream.relative) {
      ULONG offset = 0;
      std::memcpy(&offset, stream.data.data() + at, sizeof offset);
      offset += rva;
      std::memcpy(stream.data.data() + at, &offset, sizeof offset);
    }
    rva += static_cast<ULONG>(stream.data.size());
  }
  for (const Stream& stream : streams) put(out, stream.data.data(), stream.data.size());

  DWORD written = 0;
  return WriteFile(hFile, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) && written == out.size();
}
