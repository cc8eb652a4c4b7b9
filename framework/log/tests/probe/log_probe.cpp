// A program that logs through the facade, for the log facade's tests; it writes to
// C:\ProgramData\Zentu Software\Kilnquest\log\probe.log and prints what it observes.
//   fw_log_probe levels   the threshold decides what callers write
//   fw_log_probe race     eight threads log their first lines at once
//   fw_log_probe family   the write family, stream lines and logging_base
//   fw_log_probe absent   (without tykjournal) nothing is written, nothing fails
//   fw_log_probe quoted   long texts quoted, wide and narrow
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lifetime/main_at_exit.h"
#include "log/line_prefix.h"
#include "log/log.h"
#include "tyk/dll_loader.h"
#include "tyk/log/stream_line.h"

namespace {

constinit const tyk::log::area_tag g_tag("probe");
const wchar_t kLogFile[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\probe.log";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// What a caller does: test the level, then build the text and write it.
void log_at(int level, const wchar_t* text) {
  if (tyk::log::get_log_level() <= level) tyk::log::write(level, &g_tag, text);
}

int levels() {
  tyk::log::set_log_file(kLogFile);
  say("level " + std::to_string(tyk::log::get_log_level()));
  for (int level : {0, 2, 5, 7}) log_at(level, (L"first pass at " + std::to_wstring(level)).c_str());
  tyk::log::write_debug(&g_tag, "debug below the threshold");
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  logger->set_level(0);
  say("level " + std::to_string(tyk::log::get_log_level()));
  log_at(0, L"debug output on");
  tyk::log::write_debug(&g_tag, "debug text %d as it stands");
  say("line " + std::to_string(__LINE__ + 1));
  TYK_LOG(2, &g_tag, L"prefixed %d", 42);
  return 0;
}

int race() {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([go, i] {
      WaitForSingleObject(go, INFINITE);
      tyk::log::set_log_file(kLogFile);
      log_at(2, (L"thread " + std::to_wstring(i)).c_str());
    });
  SetEvent(go);
  for (auto& t : threads) t.join();
  CloseHandle(go);
  auto held = reinterpret_cast<decltype(&::tyk_dll_loader_held_count)>(
      GetProcAddress(GetModuleHandleW(L"tykloader.dll"), "tyk_dll_loader_held_count"));
  say("held " + std::to_string(held ? held(L"tykjournal.dll") : -1));
  return 0;
}

class component : public tyk::log::logging_base {
 public:
  component() : logging_base(nullptr, "GeneralManager") {}
  void work() const {
    log_text<2>("information");
    log_text<0>("debug detail");
    log_text<5>("warning");
    log_format("count %d", 3);
    log_text_ex(11, "failure");
    log_format_error("narrow error %d", 12);
    log_format_error(L"wide error %s %d", L"w\u00e9", 13);
  }
};

int family() {
  tyk::log::set_log_file(kLogFile);
  tyk::log::write_format(2, &g_tag, L"wide %s and narrow %hs", L"\u00e9t\u00e9", "text");
  tyk::log::write_warning_w(&g_tag, L"warning w");
  tyk::log::write_error_w(&g_tag, L"error w");
  tyk::log::write_format_info_w(&g_tag, L"info %s %d", L"w", 1);
  tyk::log::write_format_error_w(&g_tag, L"error %hs %d", "n", 2);
  tyk::log::write_info(&g_tag, "info");
  tyk::log::write_warning(&g_tag, "warning");
  tyk::log::write_at_level(4, &g_tag, "at four");
  {
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    logger->stream(7, g_tag) << "stream " << 12 << ' ' << std::string("parts");
  }
  tyk::log::write_info_w(&g_tag, L"info w\u00e9 %s");
  tyk::log::write_error(&g_tag, "error %d");
  {
    std::optional<tyk::log::stream_line> line;
    tyk::log::log_stream(line, 5, g_tag);
    *line << "opened " << 3;
  }
  component c;
  say("tag " + std::string(c.tag().c_str()));
  c.work();
  return 0;
}

int absent() {
  say("level " + std::to_string(tyk::log::get_log_level()));
  tyk::log::set_log_file(kLogFile);
  tyk::log::write(7, &g_tag, L"nobody reads this");
  tyk::log::write_info(&g_tag, "nor this");
  tyk::log::write_debug(&g_tag, "nor that");
  TYK_LOG(7, &g_tag, L"nor %s", L"this");
  tyk::log::write_info_w(&g_tag, L"no info");
  tyk::log::write_error(&g_tag, "no error");
  {
    std::optional<tyk::log::stream_line> line;
    tyk::log::log_stream(line, 7, g_tag);
    *line << "no line";
  }
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  say("logger " + std::to_string(static_cast<bool>(logger)));
  component c;
  say("empty logger " + std::to_string(c.logger() == tyk::log::empty_logger()) + " level " +
      std::to_string(c.logger()->get_level()));
  c.work();
  c.logger()->stream(7, c.tag()) << "dropped";
  return 0;
}

// Texts of 600 characters of two bytes each, as a server might send them.
int quoted() {
  tyk::log::set_log_file(kLogFile);
  const std::wstring wide(600, L'\u00e9');
  std::string narrow;
  for (int i = 0; i < 600; ++i) narrow += "\xC3\xA9";
  tyk::log::write_format(2, &g_tag, L"wide '%s'", tyk::log::quoted_head(wide).c_str());
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  logger->log(2, &g_tag, "narrow '%s'", tyk::log::quoted_head(narrow).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int result = 2;
  if (mode == "levels") result = levels();
  if (mode == "race") result = race();
  if (mode == "family") result = family();
  if (mode == "absent") result = absent();
  if (mode == "quoted") result = quoted();
  // What the program's main does once its entry returned.
  tyk::main::impl::run_at_exit_actions();
  return result;
}
