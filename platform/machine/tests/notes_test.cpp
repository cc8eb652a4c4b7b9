// The notes beside the machine database (rows and ends written while it could not be had)
// are untrusted input: each is read on its own, and a bad one goes aside, once, with one
// line naming it, while the others are written. The opener is a real program of the
// machine (kqmachine), which settles the notes as it first opens the database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/testing/command.h"
#include "kq/testing/machine_test.h"

namespace {

namespace fs = std::filesystem;

// Pids no process has (above the kernel's largest), so every note names a process gone.
constexpr int64_t kValidPid = 4194400, kBadPid = 4194401, kStart = 123456;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A start note as the system writes it, `pad` spaces inside its object.
std::string start_note(size_t pad = 0, const std::string& session = "1") {
  return "{\"parent_pid\":1,\"parent_start\":2,\"image\":\"C:\\\\x.exe\",\"command_line\":\"x\",\"session\":" +
         session + ",\"user_sid\":\"S-1-5-18\",\"elevated\":true,\"wow64\":false,\"job\":0,\"created\":5" +
         std::string(pad, ' ') + "}";
}

// What already holds the name "<note>.bad" when the bad note is found.
enum class Taken { nothing, folder, file };

struct BadNote {
  const char* what;
  bool exits;  // among the exit notes, else among the start notes
  std::function<void(const std::string& path)> make;
  Taken taken = Taken::nothing;
};

// A note exactly the cap's size is a note; a byte more is not.
constexpr size_t kCap = 64 * 1024;

const BadNote kBadNotes[] = {
    {"a field of the wrong type", false, [](const std::string& p) { write_text(p, start_note(0, "\"one\"")); }},
    {"a FIFO", false, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a symbolic link to /dev/zero", false, [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
    {"a note of 100 MB (sparse)", false,
     [](const std::string& p) {
       write_text(p, start_note());
       ASSERT_EQ(::truncate(p.c_str(), 100 << 20), 0);
     }},
    {"one byte past the cap", false, [](const std::string& p) { write_text(p, start_note(kCap + 1 - start_note().size())); }},
    {"a FIFO among the exit notes", true, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"an exit note without a code", true, [](const std::string& p) { write_text(p, "{}"); }},
    // It goes aside under a name nothing holds, replacing nothing.
    {"a FIFO, its .bad name a folder", false, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     Taken::folder},
    {"an exit note without a code, its .bad name a file", true, [](const std::string& p) { write_text(p, "{}"); },
     Taken::file},
};

class MachineNotes : public kq::testing::MachineTest {
 protected:
  std::string db_file() const { return root() + "/machine.db"; }

  // Runs an opener of the machine; killed past 5 s (it takes a fraction of a second).
  // Its exit status (-1 when killed); its output (standard error too) in `output`.
  int open_machine(std::string* output) const {
    const int status = kq::testing::run_command("cd '" + bin_dir() + "' && KILNQUEST_MACHINE='" + root() +
                                                    "' timeout -s KILL 5 ./kqmachine reg query 'HKLM\\SOFTWARE'",
                                                output);
    return status == 137 ? -1 : status;
  }

  // The row of the valid note's process: ended with exit code 7.
  bool valid_settled() const {
    auto& s = kq::machine::db().prepare("SELECT ended, exit_code FROM processes WHERE pid=?1 AND start=?2");
    s.bind(1, kValidPid).bind(2, kStart);
    const bool settled = s.step() && s.int64(0) == 1 && !s.is_null(1) && s.int64(1) == 7;
    s.reset();
    return settled;
  }
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(MachineNotes, ABadNoteIsSetAsideOnceAndTheOthersSettle) {
  kq::machine::db();  // this process settles before the notes are there
  const std::string starts = kq::machine::pending_starts_dir(db_file());
  const std::string exits = kq::machine::pending_exits_dir(db_file());
  ASSERT_TRUE(kq::machine::own_notes_folder(starts));
  ASSERT_TRUE(kq::machine::own_notes_folder(exits));
  const std::string key = "/" + std::to_string(kBadPid) + "-" + std::to_string(kStart);
  const std::string valid = "/" + std::to_string(kValidPid) + "-" + std::to_string(kStart);
  for (const BadNote& bad : kBadNotes) {
    SCOPED_TRACE(bad.what);
    kq::machine::db().prepare("DELETE FROM processes WHERE pid IN (?1, ?2)").bind(1, kValidPid).bind(2, kBadPid).exec();
    // The valid notes of one process beside the bad one: its row, and its end with code 7.
    write_text(starts + valid, start_note());
    write_text(exits + valid, "7");
    const std::string note = (bad.exits ? exits : starts) + key;
    bad.make(note);
    const std::string taken = note + ".bad";
    if (bad.taken == Taken::folder) {
      ASSERT_TRUE(fs::create_directory(taken));
      write_text(taken + "/kept", "kept");
    } else if (bad.taken == Taken::file) {
      write_text(taken, "kept");
    }
    struct stat note_was {};
    ASSERT_EQ(::lstat(note.c_str(), &note_was), 0);
    std::string output;
    EXPECT_EQ(open_machine(&output), 0) << output;
    EXPECT_TRUE(valid_settled()) << output;
    EXPECT_FALSE(fs::exists(starts + valid));
    EXPECT_FALSE(fs::exists(exits + valid));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(note, ec))) << "the bad note stayed";
    // One line, naming it and where it went: the note itself, under a name nothing held.
    EXPECT_EQ(count(output, "set aside"), 1u) << output;
    const std::string said = "machine note " + note + " set aside as ";
    const size_t at = output.find(said);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string aside = output.substr(at + said.size(), output.find(':', at + said.size()) - at - said.size());
    struct stat moved {};
    EXPECT_EQ(::lstat(aside.c_str(), &moved), 0) << aside;
    EXPECT_EQ(moved.st_ino, note_was.st_ino) << aside;
    if (bad.taken == Taken::nothing) {
      EXPECT_EQ(aside, taken);
    } else {
      EXPECT_NE(aside, taken);
      // What held the name is as it was.
      EXPECT_EQ(fs::is_directory(taken), bad.taken == Taken::folder);
      EXPECT_EQ(read_text(bad.taken == Taken::folder ? taken + "/kept" : taken), "kept");
    }
    // Once: the next opener finds nothing to say.
    output.clear();
    EXPECT_EQ(open_machine(&output), 0) << output;
    EXPECT_EQ(count(output, "set aside"), 0u) << output;
    fs::remove_all(taken, ec);
    fs::remove(aside, ec);
  }
}

// A bad note whose every aside name is taken stays where it is, replacing nothing: the
// opener says so in one line and settles the others.
TEST_F(MachineNotes, ABadNoteWithEveryAsideNameTakenStaysAndIsSaid) {
  kq::machine::db();
  const std::string starts = kq::machine::pending_starts_dir(db_file());
  ASSERT_TRUE(kq::machine::own_notes_folder(starts));
  ASSERT_TRUE(kq::machine::own_notes_folder(kq::machine::pending_exits_dir(db_file())));
  const std::string note = starts + "/" + std::to_string(kBadPid) + "-" + std::to_string(kStart);
  write_text(note, "{}");
  std::vector<std::string> taken{note + ".bad"};
  for (int n = 1; n < 100; ++n) taken.push_back(note + ".bad." + std::to_string(n));
  for (const auto& name : taken) write_text(name, "kept");
  write_text(starts + "/" + std::to_string(kValidPid) + "-" + std::to_string(kStart), start_note());
  write_text(kq::machine::pending_exits_dir(db_file()) + "/" + std::to_string(kValidPid) + "-" + std::to_string(kStart),
             "7");
  std::string output;
  EXPECT_EQ(open_machine(&output), 0) << output;
  EXPECT_TRUE(valid_settled()) << output;
  EXPECT_EQ(count(output, "machine note " + note + " is bad"), 1u) << output;
  EXPECT_NE(output.find("every name for it is taken"), std::string::npos) << output;
  EXPECT_EQ(read_text(note), "{}");
  for (const auto& name : taken) EXPECT_EQ(read_text(name), "kept") << name;
}

// The last size accepted: a note exactly the cap's size settles.
TEST_F(MachineNotes, ANoteOfTheCapsSizeSettles) {
  kq::machine::db();
  const std::string starts = kq::machine::pending_starts_dir(db_file());
  const std::string exits = kq::machine::pending_exits_dir(db_file());
  ASSERT_TRUE(kq::machine::own_notes_folder(starts));
  ASSERT_TRUE(kq::machine::own_notes_folder(exits));
  const std::string valid = "/" + std::to_string(kValidPid) + "-" + std::to_string(kStart);
  write_text(starts + valid, start_note(kCap - start_note().size()));
  ASSERT_EQ(fs::file_size(starts + valid), kCap);
  write_text(exits + valid, "7");
  std::string output;
  EXPECT_EQ(open_machine(&output), 0) << output;
  EXPECT_TRUE(valid_settled()) << output;
  EXPECT_EQ(count(output, "set aside"), 0u) << output;
}

// A notes folder open to others, or not the machine owner's, is refused with a clear word
// and nothing in it is read; one the machine makes is 0700.
TEST_F(MachineNotes, ANotesFolderOpenToOthersIsRefused) {
  kq::machine::db();
  const std::string exits = kq::machine::pending_exits_dir(db_file());
  const std::string starts = kq::machine::pending_starts_dir(db_file());
  ASSERT_TRUE(kq::machine::own_notes_folder(exits));
  struct stat st {};
  ASSERT_EQ(::stat(exits.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(kq::machine::own_notes_folder(starts));
  ASSERT_EQ(::chmod(starts.c_str(), 0755), 0);
  const std::string valid = "/" + std::to_string(kValidPid) + "-" + std::to_string(kStart);
  write_text(starts + valid, start_note());
  std::string output;
  EXPECT_EQ(open_machine(&output), 0) << output;
  EXPECT_NE(output.find(starts + " has mode 0755, not 0700: refused"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(starts + valid));
  ASSERT_EQ(::chmod(starts.c_str(), 0700), 0);
}

}  // namespace
