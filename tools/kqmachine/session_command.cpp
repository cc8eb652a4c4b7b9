// "kqmachine session": the machine's sessions, and the logon/logoff/lock/unlock events
// that reach the service as session changes.
#include <cstdio>
#include <string>

#include "commands.h"
#include "kq/machine/machine.h"
#include "kq/machine/sessions.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace machine = kq::machine;
namespace text = kq::text;

int session_usage() {
  std::fputs(
      "usage: kqmachine session list\n"
      "       kqmachine session logon <id> [--user <name|sid>]\n"
      "       kqmachine session logoff|lock|unlock <id>\n",
      stderr);
  return 2;
}

// Accepts 1 to 10 digits, so stoull cannot overflow. The limit accepts 4294967294 but rejects
// 4294967295.
bool parse_id(const std::wstring& s, uint32_t* id) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  unsigned long long v = std::stoull(text::to_utf8(s));
  if (v > 0xFFFFFFFEull) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// A user given by SID or by name.
std::wstring find_user(const std::wstring& who) {
  // Matches the SID or the name case-insensitively, and the first row in rowid order wins. The
  // statement is reset afterwards so it can be stepped again; an empty result means no match.
  auto& s = machine::db().prepare("SELECT sid, name FROM users ORDER BY rowid");
  std::wstring found;
  while (s.step()) {
    std::wstring sid = text::from_utf8(s.text(0)), name = text::from_utf8(s.text(1));
    if (text::iequals(sid, who) || text::iequals(name, who)) {
      found = sid;
      break;
    }
  }
  s.reset();
  return found;
}

int list() {
  for (const auto& s : machine::list_sessions(machine::db())) {
    // A session without a user shows "-". console and locked are added as extra tab fields only
    // when set.
    std::printf("%u\t%s\t%s%s%s\n", s.id, s.state.c_str(), s.user_sid.empty() ? "-" : text::to_utf8(s.user_sid).c_str(),
                s.console ? "\tconsole" : "", s.locked ? "\tlocked" : "");
  }
  return 0;
}

}  // namespace

// Every action except list needs an id in args[1]. logon takes an optional --user and otherwise
// uses the default interactive user; the other actions need exactly two arguments. A session_error
// gives exit 1.
int session_command(const Args& args) {
  if (args.empty()) return session_usage();
  if (args[0] == L"list") return args.size() == 1 ? list() : session_usage();
  uint32_t id;
  if (args.size() < 2 || !parse_id(args[1], &id)) return session_usage();
  try {
    if (args[0] == L"logon") {
      std::wstring user;
      if (args.size() == 4 && args[2] == L"--user") {
        user = find_user(args[3]);
        if (user.empty()) {
          std::fprintf(stderr, "ERROR: no user %s on this machine\n", text::to_utf8(args[3]).c_str());
          return 1;
        }
      } else if (args.size() == 2) {
        user = machine::default_interactive_user(machine::db());
      } else {
        return session_usage();
      }
      machine::session_logon(id, user);
    } else if (args.size() != 2) {
      return session_usage();
    } else if (args[0] == L"logoff") {
      machine::session_logoff(id);
    } else if (args[0] == L"lock" || args[0] == L"unlock") {
      machine::session_lock(id, args[0] == L"lock");
    } else {
      return session_usage();
    }
  } catch (const machine::session_error& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace kqmachine
