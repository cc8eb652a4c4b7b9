// The minidump writer: a real minidump of the records the stand-in knows (no memory).
#include <dbghelp.h>
#include <fileapi.h>
#include <processthreadsapi.h>

#include <cstring>
#include <ctime>
#include <vector>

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

}  // namespace

BOOL WINAPI MiniDumpWriteDump(HANDLE /*hProcess*/, DWORD /*ProcessId*/, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION /*CallbackParam*/) {
  struct Stream {
    ULONG type;
    std::vector<char> data;
  };
  std::vector<Stream> streams;
  const DWORD thread = ExceptionParam ? ExceptionParam->ThreadId : GetCurrentThreadId();
  {
    // One thread, the dumping one, without its stack memory or context.
    Stream list{ThreadListStream, {}};
    put_value<ULONG>(list.data, 1);
    put_value<ULONG>(list.data, thread);
    list.data.resize(list.data.size() + 44, 0);
    streams.push_back(std::move(list));
  }
  {
    Stream modules{ModuleListStream, {}};
    put_value<ULONG>(modules.data, 0);
    streams.push_back(std::move(modules));
  }
  if (ExceptionParam && ExceptionParam->ExceptionPointers && ExceptionParam->ExceptionPointers->ExceptionRecord) {
    const EXCEPTION_RECORD& record = *ExceptionParam->ExceptionPointers->ExceptionRecord;
    Stream exception{ExceptionStream, {}};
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
    put_value<ULONG>(exception.data, 0);  // thread context: none
    put_value<ULONG>(exception.data, 0);
    streams.push_back(std::move(exception));
  }
  if (UserStreamParam) {
    for (ULONG i = 0; i < UserStreamParam->UserStreamCount; ++i) {
      const MINIDUMP_USER_STREAM& user = UserStreamParam->UserStreamArray[i];
      Stream stream{user.Type, {}};
      if (user.Buffer) put(stream.data, user.Buffer, user.BufferSize);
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
  for (const Stream& stream : streams) {
    put_value(out, Directory{stream.type, static_cast<ULONG>(stream.data.size()), rva});
    rva += static_cast<ULONG>(stream.data.size());
  }
  for (const Stream& stream : streams) put(out, stream.data.data(), stream.data.size());

  DWORD written = 0;
  return WriteFile(hFile, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) && written == out.size();
}
