// powershell.exe of the machine: the command line of Windows PowerShell 5.1 (-File,
// -Command or a command after the options; -ExecutionPolicy and the options that change
// nothing here), the execution policy from the registry, and scripts run by the
// interpreter of script_host.h.
// Exit codes: -File gives 0, or 1 when the script ended on a terminating error;
// -Command gives 1 when an error was written; a -File that is missing or not a .ps1 gives
// -196608, as PowerShell does.
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kq/machine/text.h"
#include "script_host.h"

namespace text = kq::text;
using kq::powershell::write_error;

#ifdef KQ_POWERSHELL_WOW64
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;
#endif

namespace {

constexpr int kFileArgumentError = -196608;
const wchar_t kPolicyKey[] = L"SOFTWARE\\Microsoft\\PowerShell\\1\\ShellIds\\Microsoft.PowerShell";

bool is_switch(const std::wstring& a) {
  return a.size() > 1 && (a[0] == L'-' || a[0] == L'/' || a[0] == 0x2013 || a[0] == 0x2014 || a[0] == 0x2015);
}

// Whether name (lower case, without its dash) abbreviates the option.
bool is(const std::wstring& name, const wchar_t* option, size_t shortest) {
  std::wstring o = option;
  return name.size() >= shortest && name.size() <= o.size() && o.compare(0, name.size(), name) == 0;
}

std::optional<std::wstring> registry_policy(HKEY root) {
  wchar_t buf[64];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, kPolicyKey, L"ExecutionPolicy", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

// The policy in force: the process's (command line), the user's, the machine's, else
// Restricted (Windows client's default).
std::wstring effective_policy(const std::optional<std::wstring>& process) {
  for (const auto& p : {process, registry_policy(HKEY_CURRENT_USER), registry_policy(HKEY_LOCAL_MACHINE)})
    if (p && !text::iequals(*p, L"Undefined")) return text::lower(*p);
  return L"restricted";
}

std::wstring g_policy;

// Reads a script the policy lets run: local files have no zone, so RemoteSigned lets
// them run; nothing here is signed, so AllSigned does not.
std::wstring load_script(const std::wstring& path) {
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
  std::wstring p = n ? std::wstring(full, n) : path;
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error(text::to_utf8(L"The term '" + path +
                                           L"' is not recognized as the name of a cmdlet, function, script file, or "
                                           L"operable program."));
  if (g_policy != L"bypass" && g_policy != L"unrestricted" && g_policy != L"remotesigned") {
    CloseHandle(h);
    throw std::runtime_error(text::to_utf8(
        L"File " + p +
        L" cannot be loaded because running scripts is disabled on this system. For more information, see "
        L"about_Execution_Policies at https:/go.microsoft.com/fwlink/?LinkID=135170."));
  }
  std::string bytes;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) bytes.append(buf, got);
  CloseHandle(h);
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return text::from_utf16le(bytes.data() + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return text::from_utf8(bytes.substr(3));
  // Without a byte-order mark Windows PowerShell reads the ANSI code page.
  int wn = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(wn), L'\0');
  if (wn) MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), wn);
  return out;
}

int run(int argc, wchar_t** argv) {
  std::optional<std::wstring> policy;
  std::optional<std::wstring> file, command;
  std::vector<std::wstring> file_args;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (!is_switch(a)) {
      // The rest of the line is the command.
      std::wstring c;
      for (int k = i; k < argc; ++k) c += (k > i ? L" " : L"") + std::wstring(argv[k]);
      command = c;
      break;
    }
    std::wstring name = text::lower(a.substr(1));
    auto value = [&]() -> std::optional<std::wstring> {
      if (i + 1 >= argc) return std::nullopt;
      return std::wstring(argv[++i]);
    };
    if (name == L"ep" || is(name, L"executionpolicy", 2)) {
      policy = value();
      if (!policy) {
        write_error(L"Missing argument to -ExecutionPolicy.");
        return 1;
      }
      static const wchar_t* valid[] = {L"unrestricted", L"remotesigned", L"allsigned", L"restricted",
                                       L"default", L"bypass", L"undefined"};
      bool ok = false;
      for (const wchar_t* v : valid) ok = ok || text::iequals(*policy, v);
      if (!ok) {
        write_error(L"Invalid argument '" + *policy + L"' to the -ExecutionPolicy parameter.");
        return 1;
      }
      if (text::iequals(*policy, L"default")) policy = L"restricted";
    } else if (is(name, L"file", 1)) {
      file = value();
      if (!file) {
        write_error(L"Missing the argument of -File.");
        return kFileArgumentError;
      }
      for (int k = i + 1; k < argc; ++k) file_args.push_back(argv[k]);
      break;
    } else if (is(name, L"command", 1)) {
      std::wstring c;
      for (int k = i + 1; k < argc; ++k) c += (k > i + 1 ? L" " : L"") + std::wstring(argv[k]);
      command = c;
      break;
    } else if (is(name, L"noprofile", 3) || is(name, L"noninteractive", 4) || is(name, L"nologo", 3) ||
               is(name, L"noexit", 3) || name == L"sta" || name == L"mta") {
      // Nothing to change here.
    } else if (is(name, L"windowstyle", 1) || is(name, L"inputformat", 2) || is(name, L"outputformat", 1) ||
               is(name, L"version", 1) || is(name, L"configurationname", 4) || is(name, L"psconsolefile", 3)) {
      if (!value()) {
        write_error(L"Missing argument to -" + a.substr(1) + L".");
        return 1;
      }
    } else {
      write_error(L"-" + a.substr(1) + L" : the option is not known to this machine's PowerShell.");
      return 1;
    }
  }
  g_policy = effective_policy(policy);

  if (file) {
    std::wstring f = *file;
    if (f.size() < 4 || !text::iequals(f.substr(f.size() - 4), L".ps1")) {
      write_error(L"Processing -File '" + f + L"' failed because the file does not have a '.ps1' extension. Specify a "
                  L"valid Windows PowerShell script file name, and then try again.");
      return kFileArgumentError;
    }
    if (GetFileAttributesW(f.c_str()) == INVALID_FILE_ATTRIBUTES) {
      write_error(L"The argument '" + f + L"' to the -File parameter does not exist. Provide the path to an existing "
                  L"'.ps1' file as an argument to the -File parameter.");
      return kFileArgumentError;
    }
    std::wstring script;
    try {
      script = load_script(f);
    } catch (const std::runtime_error& e) {
      write_error(text::from_utf8(e.what()));
      return 1;
    }
    auto r = kq::powershell::run_script(script, file_args, load_script);
    return r.stopped ? 1 : 0;
  }
  if (command) {
    auto r = kq::powershell::run_script(*command, {}, load_script);
    return r.errors ? 1 : 0;
  }
  // An interactive shell would start here; this machine runs no consoles.
  write_error(L"Windows PowerShell needs -File or -Command on this machine.");
  return 1;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 1;
  int code;
  try {
    code = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "powershell exception: %s\n", e.what());
    code = 1;
  }
  LocalFree(argv);
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(code));
}
