// The desktops of the machine's sessions: their windows and their live settings.
//
// Windows: every window is a row of table `windows` (owner process,
// thread, session, class, title, styles, owner and parent window), so every process sees
// the top-level windows of the machine as the window manager keeps them. A message
// posted to another process's window is a row of `window_messages` and a
// "window.message" change (path = the target pid), which the owner's change feed turns
// into a message of its thread's queue. Windows of a process that has ended are gone:
// readers drop them (and their messages) when they meet them.
//
// Changes: "window.create" and "window.destroy" (path = the handle in decimal, detail =
// the owner's pid), "window.show" (detail "1" or "0"), "window.text".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine {

struct WindowRecord {
  uint64_t hwnd = 0;
  int64_t pid = 0;
  int64_t pstart = 0;
  uint32_t tid = 0;
  uint32_t session = 0;
  std::wstring class_name;
  std::wstring title;
  uint32_t style = 0;
  uint32_t exstyle = 0;
  uint64_t owner = 0;   // top-level windows: the owner window, 0 when none
  uint64_t parent = 0;  // child windows: the parent window
  bool message_only = false;
};

struct PostedMessage {
  uint64_t hwnd = 0;
  uint32_t msg = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
  uint32_t time = 0;
};

// Handles are even numbers above 0x10000, in order of creation, never reused.
bool window_handle_valid(uint64_t hwnd);

// Adds the window (hwnd is assigned) in the caller's transaction.
void insert_window(Connection& c, WindowRecord& w);
// Removes windows and the messages posted to them, in the caller's transaction.
void remove_windows(Connection& c, const std::vector<uint64_t>& hwnds);
// Removes every window of a process (it is ending).
void remove_process_windows(Connection& c, int64_t pid, int64_t pstart);

// The window when it exists and its process runs.
std::optional<WindowRecord> find_window(Connection& c, uint64_t hwnd);
// Every window of running processes, newest first (the top of the z-order first).
std::vector<WindowRecord> list_windows(Connection& c);

void set_window_title(Connection& c, uint64_t hwnd, const std::wstring& title);
void set_window_style(Connection& c, uint64_t hwnd, uint32_t style);

// Queues a message for the process that owns the window (caller's transaction).
void post_window_message(Connection& c, const WindowRecord& target, const PostedMessage& m);
// Takes the messages queued for a process, oldest first.
std::vector<PostedMessage> take_window_messages(Connection& c, int64_t pid, int64_t pstart);

// A session's live value of a user setting that was changed without being written to the
// user's profile (SystemParametersInfo without SPIF_UPDATEINIFILE): it holds for that
// user in that session until the setting is written to the profile.
std::optional<int64_t> desktop_parameter(Connection& c, uint32_t session, const std::wstring& user_sid,
                                         const std::string& name);
void set_desktop_parameter(Connection& c, uint32_t session, const std::wstring& user_sid, const std::string& name,
                           int64_t value);
void clear_desktop_parameter(Connection& c, uint32_t session, const std::wstring& user_sid, const std::string& name);

}  // namespace kq::machine
