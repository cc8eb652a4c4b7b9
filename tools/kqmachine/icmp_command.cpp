// "kqmachine icmp": which destination answers the machine's ICMP echo requests from which
// source, and the requests made. The machine sends no packet.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "kq/machine/icmp.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

// Prints the verb's forms to stderr and returns exit code 2.
int usage() {
  std::fputs(
      "usage: kqmachine icmp answer <destination> [--source <address>] [--from <address>] [--status <n>]"
      " [--delay <ms>]\n"
      "       kqmachine icmp silent <destination> [--source <address>]\n"
      "       kqmachine icmp log\n"
      "  answer  the destination answers echo requests (from the source, or any), from itself or\n"
      "          another address, with a status (0 success) after a delay\n"
      "  silent  the destination no longer answers (the source, or any)\n"
      "  log     every echo request: source, destination, and the answer's address and status or 'silent'\n",
      stderr);
  return 2;
}

}  // namespace

int icmp_command(const Args& args) {
  namespace icmp = kq::machine::icmp;
  if (args.size() == 1 && args[0] == L"log") {
    for (const auto& r : icmp::requests()) {
      // Answered requests print the reply address and status; unanswered ones print "silent".
      if (r.answered)
        std::printf("%s %s %s %u\n", r.source.c_str(), r.destination.c_str(), r.reply_from.c_str(), r.status);
      else
        std::printf("%s %s silent\n", r.source.c_str(), r.destination.c_str());
    }
    return 0;
  }
  if (args.size() < 2 || args.size() % 2 != 0 || (args[0] != L"answer" && args[0] != L"silent")) return usage();
  const bool answer = args[0] == L"answer";
  const std::string destination = kq::text::to_utf8(args[1]);
  // Without --source, the rule covers requests from any source.
  std::string source = icmp::kAnySource;
  icmp::Answer reply;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string value = kq::text::to_utf8(args[i + 1]);
    if (args[i] == L"--source") {
      source = value;
    } else if (answer && args[i] == L"--from") {
      reply.reply_from = value;
    } else if (answer && (args[i] == L"--status" || args[i] == L"--delay")) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(value.c_str(), &end, 10);
      // A value that is empty or has trailing characters is rejected. The upper bound matters
      // where unsigned long is wider than 32 bits.
      if (value.empty() || *end || number > 0xFFFFFFFFul) return usage();
      (args[i] == L"--status" ? reply.status : reply.delay_ms) = static_cast<uint32_t>(number);
    } else {
      return usage();
    }
  }
  // A "silent" rule carries only the destination and source.
  if (answer) icmp::set_answer(destination, source, reply);
  else icmp::set_silent(destination, source);
  return 0;
}

}  // namespace kqmachine
