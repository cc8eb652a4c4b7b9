/*
 * Tests the machine's Windows file calls against the host file system: how paths map under
 * drive_c, error codes, attributes, share modes, cleanup of delete-on-close files, byte-range
 * locks, find, move, environment expansion, known folders and races between processes. Each Files
 * test runs on a machine prepared by MachineTest, whose root() is the host folder holding drive_c.
 * Small static helpers wrap CreateFileW for short reads and writes, and make_with_inode builds a
 * host file under a chosen inode number. Cross-process cases drive helper programs through
 * HostProcess: each helper prints "ready" once set up, takes commands line by line on stdin, and
 * is ended by closing stdin or by a signal.
 */
#include <windows.h>
#include <shlobj.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kq/testing/file_system.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/ordinary_owner.h"

namespace {

using kq::testing::HostProcess;

// Fixture for the file tests; every helper is static and goes through the machine's Win32 calls,
// except make_with_inode, which works on host paths with POSIX calls.
class Files : public kq::testing::MachineTest {
 protected:
  // Opens with no security attributes and no template; a failure returns INVALID_HANDLE_VALUE with
  // the reason in GetLastError, which several tests then check.
  static HANDLE open(const wchar_t* path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Returns the whole file as bytes, or "<missing>" when it cannot be opened, so a comparison with
  // expected text also fails for a missing file instead of matching an empty one. It shares only
  // reading, so the open fails while another handle writes without sharing.
  static std::string read_text(const wchar_t* path) {
    HANDLE h = open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buf[256];
    DWORD n = 0;
    std::string text;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) text.append(buf, n);
    CloseHandle(h);
    return text;
  }
  // Makes `host` with `text`, as a new file with the inode number of `old` (a file removed
  // just before): files made meanwhile in its folder are kept aside until the number comes
  // again. False where the file system gives it to none of them (ext4 gives it at once,
  // tmpfs never).
  static bool make_with_inode(const std::string& host, const struct stat& old, const std::string& text) {
    // Names of the files set aside; they stay on the host until the search ends, so their inode
    // numbers stay taken and cannot be handed back to the next try.
    std::vector<std::string> aside;
    bool made = false;
    // At most 20000 tries; each creates a fresh file at host, since the previous try's file was
    // renamed away.
    for (int i = 0; i < 20000; ++i) {
      // O_EXCL stops the search rather than reopening a file that already stands at host.
      int fd = ::open(host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) break;
      struct stat st;
      const bool same = fstat(fd, &st) == 0 && st.st_dev == old.st_dev && st.st_ino == old.st_ino;
      // made is true only when every byte of text was written to the matching file, which is then
      // left in place under host.
      if (same) made = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (same) break;
      aside.push_back(host + ".aside" + std::to_string(i));
      // A failed rename would leave the wrong file at host and make the next O_EXCL open fail, so
      // the search stops.
      if (rename(host.c_str(), aside.back().c_str()) != 0) break;
    }
    // Removed only after the search, so on every way out of the loop, a break included, none of
    // the set-aside files remain.
    for (const auto& name : aside) unlink(name.c_str());
    return made;
  }
  // Creates or truncates the file and writes text, holding it unshared meanwhile. A failed ASSERT
  // here returns from this helper only, so the calling test goes on after the failure is recorded.
  static void write_text(const wchar_t* path, const std::string& text) {
    HANDLE h = open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
    CloseHandle(h);
  }
};

// C: maps to drive_c under the machine's root, so a file written through Win32 shows on the host
// with the same bytes: "hello" gives a size of 5.
TEST_F(Files, WindowsPathsLiveUnderDriveC) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\x", nullptr));
  write_text(L"C:\\ProgramData\\x\\y.txt", "hello");
  struct stat st;
  ASSERT_EQ(stat((root() + "/drive_c/ProgramData/x/y.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  // Any case, either slash, trailing dots dropped.
  HANDLE h = open(L"c:/PROGRAMDATA/X/Y.TXT.", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hello");
  // A second read at the end returns success with zero bytes, not an error; n is overwritten by
  // this read.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file reads nothing and succeeds";
  CloseHandle(h);
}

// Each case opens with read access and no sharing; the failure code tells apart a missing file in
// an existing folder, a missing folder, an unknown drive, a name with a forbidden character and a
// folder opened as a file.
TEST_F(Files, ErrorCodes) {
  struct Case {
    const wchar_t* path;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {L"C:\\Windows\\nothing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {L"C:\\NoSuchFolder\\x.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {L"C:\\NoSuchFolder\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {L"D:\\x.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {L"C:\\Windows\\a<b.txt", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\Windows", OPEN_EXISTING, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.path, GENERIC_READ, 0, c.disposition), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  // a.txt is made first so the checks below see an existing file and a Temp folder that is not
  // empty.
  write_text(L"C:\\Windows\\Temp\\a.txt", "a");
  EXPECT_EQ(open(L"C:\\Windows\\Temp\\a.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // OPEN_ALWAYS succeeds on an existing file yet sets ERROR_ALREADY_EXISTS, so the last error is
  // read even though the call worked.
  HANDLE h = open(L"C:\\Windows\\Temp\\a.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  // Temp now holds a.txt, so removing it fails as not empty.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Windows\\Temp"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Windows\\Temp", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Nope\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Sets two attributes at once; the checks that follow show they are kept in different places.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Windows\\Temp\\a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Read-only is the file's mode; the other attributes live in a user extended attribute.
  const DWORD attributes = GetFileAttributesW(L"C:\\Windows\\Temp\\a.txt");
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  // HIDDEN survives only where the host file system keeps user extended attributes, so the exact
  // value is checked only there.
  if (kq::testing::keeps_user_xattrs(root())) {
    EXPECT_EQ(attributes, DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  }
  // READONLY refuses both opening for writing and deleting; the file is left read-only afterwards.
  EXPECT_EQ(open(L"C:\\Windows\\Temp\\a.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(L"C:\\Windows\\Temp\\a.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// What the owner of files may do with read-only ones, as on Windows, run as an ordinary
// owner (root passes every check of the host): a read-only file's other attributes change,
// also once it is read-only, and its data stays refused; a read-only folder's contents
// change, and so do those of a folder an older build made read-only through its mode.
TEST_F(Files, TheOwnerChangesAReadOnlyFilesAttributesAndAReadOnlyFoldersContents) {
  // Decides which value each step expects to read back: the full attributes, or only what the mode
  // can hold.
  const bool stored = kq::testing::keeps_user_xattrs(root());
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Kept", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Older", nullptr));
  write_text(L"C:\\Kept\\file.txt", "f");
  // An older build took a read-only folder's write bits.
  ASSERT_EQ(chmod(host(L"C:\\Older").c_str(), 0555), 0);
  std::string why;
  // Runs the steps as an ordinary owner; ran is false, with the reason in why, when that cannot be
  // done, and the test is then skipped after the mode is restored.
  const bool ran = kq::testing::as_ordinary_owner([&] {
    struct Step {
      const wchar_t* path;
      DWORD set;
      DWORD read;  // where the file system keeps user extended attributes; else READONLY of files alone
    } steps[] = {
        {L"C:\\Kept\\file.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        // Already read-only: the others still change.
        {L"C:\\Kept\\file.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM},
        {L"C:\\Kept", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
         FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {L"C:\\Older", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
    };
    // A folder without write bits reads as READONLY whether or not extended attributes are kept,
    // so here the mode alone carries it.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Older"), DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    for (const Step& step : steps) {
      SCOPED_TRACE(testing::Message() << step.path << " set to 0x" << std::hex << step.set);
      EXPECT_TRUE(SetFileAttributesW(step.path, step.set)) << GetLastError();
      // Whether the path is a folder is read from the expected value carrying DIRECTORY.
      const bool folder = step.read & FILE_ATTRIBUTE_DIRECTORY;
      // Without user extended attributes a file reads only READONLY and a folder only DIRECTORY:
      // the step setting C:\Kept to READONLY|HIDDEN then expects DIRECTORY alone.
      EXPECT_EQ(GetFileAttributesW(step.path),
                stored ? step.read : folder ? DWORD(FILE_ATTRIBUTE_DIRECTORY) : DWORD(FILE_ATTRIBUTE_READONLY));
    }
    // After the steps the file is READONLY|SYSTEM: writing is refused while reading still gives
    // its data.
    EXPECT_EQ(open(L"C:\\Kept\\file.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_text(L"C:\\Kept\\file.txt"), "f");
    // Windows ignores READONLY on a folder's contents.
    for (const wchar_t* folder : {L"C:\\Kept", L"C:\\Older"}) {
      SCOPED_TRACE(testing::Message() << folder);
      const std::wstring inside = std::wstring(folder) + L"\\new.txt", renamed = std::wstring(folder) + L"\\moved.txt";
      write_text(inside.c_str(), "n");
      EXPECT_EQ(read_text(inside.c_str()), "n");
      EXPECT_TRUE(MoveFileExW(inside.c_str(), renamed.c_str(), 0)) << GetLastError();
      EXPECT_TRUE(DeleteFileW(renamed.c_str())) << GetLastError();
      EXPECT_EQ(GetFileAttributesW(renamed.c_str()), INVALID_FILE_ATTRIBUTES);
      // Changing the contents leaves the folder's own READONLY in place; checked only where it is
      // stored.
      if (stored) {
        EXPECT_TRUE(GetFileAttributesW(folder) & FILE_ATTRIBUTE_READONLY);
      }
    }
    // A read-only file cannot be deleted, so READONLY is cleared first; NORMAL reads back as
    // NORMAL once nothing else is set.
    EXPECT_TRUE(SetFileAttributesW(L"C:\\Kept\\file.txt", FILE_ATTRIBUTE_NORMAL)) << GetLastError();
    EXPECT_EQ(GetFileAttributesW(L"C:\\Kept\\file.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(L"C:\\Kept\\file.txt")) << GetLastError();
  }, &why);
  // Gives the folder its write bits back whether or not the steps ran, before any skip.
  chmod(host(L"C:\\Older").c_str(), 0755);
  if (!ran) GTEST_SKIP() << why;
}

TEST_F(Files, ShareModesHoldAcrossProcesses) {
  write_text(L"C:\\ProgramData\\shared.txt", "data");
  // The holder opens the file with read access, sharing only reading, and prints "ready" once it
  // holds it.
  HostProcess holder("kq_file_holder", {"C:\\ProgramData\\shared.txt", "r", "r"});
  std::string line;
  ASSERT_TRUE(holder.read_line(&line));
  ASSERT_EQ(line, "ready");
  // Writing is refused because the holder does not share writing, even though this open shares
  // everything.
  EXPECT_EQ(open(L"C:\\ProgramData\\shared.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Reading is shared, but this open must let the holder keep reading.
  EXPECT_EQ(open(L"C:\\ProgramData\\shared.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Read access with read sharing fits both sides, so this open succeeds.
  HANDLE r = open(L"C:\\ProgramData\\shared.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  CloseHandle(r);
  // The holder does not share deletion, so deleting and renaming are refused too.
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\shared.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\shared.txt", L"C:\\ProgramData\\moved.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Once the holder is gone (even without closing cleanly) the file is free.
  holder.kill(SIGKILL);
  holder.wait();
  // Unshared write access now succeeds, so no share record of the dead holder remains.
  HANDLE w = open(L"C:\\ProgramData\\shared.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\shared.txt"));
}

// A process of the machine that opens a file of its own, and so the machine (sweeping
// what owners that ended unseen left).
void OpenTheMachineInAnotherProcess() {
  // Opens its file with read access and read sharing; closing stdin then lets it end, with exit
  // code 0 expected.
  HostProcess other("kq_file_holder", {"C:\\ProgramData\\other.txt", "r", "r"});
  std::string line;
  EXPECT_TRUE(other.read_line(&line));
  EXPECT_EQ(line, "ready");
  other.close_stdin();
  EXPECT_EQ(other.wait(), 0);
}

// A delete-on-close file goes with its process however the process ends, as Windows
// closes a dead process's handles: closed, left open at ExitProcess, killed and seen by a
// process holding its handle, or killed unseen, when the next process opens the machine.
// A file of a process still running stays, and so does another file made since under the
// name of one left behind. A killed owner's file is told from a new one by its token or
// birth time: where the file system keeps neither, it stays (those cases are skipped).
TEST_F(Files, ADeleteOnCloseFileGoesWithItsProcessHoweverItEnds) {
  // A path exists when its attributes can be read.
  const auto exists = [](const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; };
  enum End { closed, closed_name_reused, exit_process, killed_seen, killed_unseen, killed_name_reused };
  const std::pair<End, const char*> cases[] = {{closed, "its handle closed"},
                                               {closed_name_reused, "its handle closed, its name taken by a new file"},
                                               {exit_process, "ExitProcess with the file open"},
                                               {killed_seen, "killed, its end seen by a handle"},
                                               {killed_unseen, "killed, nobody watching"},
                                               {killed_name_reused, "killed, its name taken by a new file"}};
  // All cases use this one path in turn, with a new holder each.
  constexpr wchar_t kPath[] = L"C:\\Windows\\Temp\\kcf1.tmp";
  const std::string folder = root() + "/drive_c/Windows/Temp";
  // A killed owner's file is told apart only by a token in user extended attributes or by the
  // file's birth time; the host folder of C:\Windows\Temp is checked for both.
  const bool told = kq::testing::keeps_user_xattrs(folder) || kq::testing::keeps_birth_time(folder);
  std::string not_run;
  for (const auto& [end, what] : cases) {
    // Without either, the two killed cases that expect removal are skipped and named in not_run;
    // killed_name_reused still runs, as its new file must stay either way.
    if (!told && (end == killed_seen || end == killed_unseen)) {
      // Joined with "; ": with both skipped, not_run reads "killed, its end seen by a handle;
      // killed, nobody watching".
      not_run += std::string(not_run.empty() ? "" : "; ") + what;
      continue;
    }
    SCOPED_TRACE(what);
    // Asks for read-write access, read-write-delete sharing and delete-on-close; the delete
    // sharing is what lets the test move the file while the holder has it open.
    HostProcess holder("kq_file_holder", {"C:\\Windows\\Temp\\kcf1.tmp", "rw", "rwd", "delete"});
    std::string line;
    ASSERT_TRUE(holder.read_line(&line));
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(exists(kPath));
    // Another process opening the machine leaves a running owner's file alone.
    OpenTheMachineInAnotherProcess();
    EXPECT_TRUE(exists(kPath));
    switch (end) {
      case closed:
      case closed_name_reused:
        if (end == closed_name_reused) {
          // The holder's handle follows the file to moved.tmp, and a file of the test takes the
          // old name before that handle closes.
          ASSERT_TRUE(MoveFileW(kPath, L"C:\\Windows\\Temp\\moved.tmp"));
          write_text(kPath, "a file of its own");
        }
        // Closing stdin makes the holder close its handle and end normally.
        holder.close_stdin();
        EXPECT_EQ(holder.wait(), 0);
        break;
      case exit_process:
        // The holder ends through ExitProcess with its handle still open.
        holder.write_line("exit");
        EXPECT_EQ(holder.wait(), 0);
        break;
      case killed_seen: {
        // Waiting on a process handle of the holder is what makes its end seen; TerminateProcess
        // gives exit code 9 and the wait allows 10 seconds.
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(holder.pid()));
        ASSERT_NE(process, nullptr);
        ASSERT_TRUE(TerminateProcess(process, 9));
        EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
        CloseHandle(process);
        // Reaps the host process after its end was seen through the handle.
        holder.wait();
        break;
      }
      case killed_unseen:
      case killed_name_reused:
        // SIGKILL ends the holder outside the machine, so nothing sees its end until a process
        // next opens the machine and sweeps.
        holder.kill(SIGKILL);
        holder.wait();
        if (end == killed_name_reused) {
          // Moved away, the old file keeps its identity from the new one's.
          MoveFileW(kPath, L"C:\\Windows\\Temp\\moved.tmp");
          write_text(kPath, "a file of its own");
        }
        // This opening of the machine by another process is the sweep that must remove the killed
        // owner's file.
        OpenTheMachineInAnotherProcess();
        break;
    }
    // Where a new file took the name, it must survive with its text; it and moved.tmp are then
    // removed so the next case starts clean, moved.tmp without a check as it may already be gone.
    if (end == closed_name_reused || end == killed_name_reused) {
      EXPECT_EQ(read_text(kPath), "a file of its own");
      EXPECT_TRUE(DeleteFileW(kPath));
      DeleteFileW(L"C:\\Windows\\Temp\\moved.tmp");
    } else {
      // Every other end must leave no file at the path.
      EXPECT_FALSE(exists(kPath));
    }
  }
  // The skip comes after all cases, so the cases that ran still count; lacks() gives the reason
  // text for the host folder.
  if (!not_run.empty()) {
    GTEST_SKIP() << "not run: " << not_run << ": "
                 << kq::testing::lacks(folder, "keeps neither user extended attributes nor birth times");
  }
}

// A file another program made in the name of a killed owner's delete-on-close file, given
// the inode number the owner's had, stays. Needs a file system that hands a freed inode
// number out again (the machine's own tests build the same case on any file system).
TEST_F(Files, ANewFileInAKilledOwnersNameAndInodeStays) {
  // Host path of the holder's file, used to read its inode number and to remove and remake it
  // outside the machine.
  const std::string host = root() + "/drive_c/Windows/Temp/kcf2.tmp";
  HostProcess holder("kq_file_holder", {"C:\\Windows\\Temp\\kcf2.tmp", "rw", "rwd", "delete"});
  std::string line;
  ASSERT_TRUE(holder.read_line(&line));
  ASSERT_EQ(line, "ready");
  struct stat held;
  // The inode number the owner's file has while its owner lives.
  ASSERT_EQ(stat(host.c_str(), &held), 0);
  // Killed unseen, so the machine still records the file as the owner's.
  holder.kill(SIGKILL);
  holder.wait();
  // Removed and made again on the host, until the file system hands out its inode again.
  ASSERT_EQ(unlink(host.c_str()), 0);
  if (!make_with_inode(host, held, "a file of its own")) {
    GTEST_SKIP() << kq::testing::lacks(root(), "hands no freed inode number out again (inode reuse)");
  }
  // The sweep must tell the new file from the owner's by more than name and inode number, and keep
  // it.
  OpenTheMachineInAnotherProcess();
  EXPECT_EQ(read_text(L"C:\\Windows\\Temp\\kcf2.tmp"), "a file of its own");
}

TEST_F(Files, ExclusiveLockMakesTheOtherProcessWait) {
  write_text(L"C:\\ProgramData\\lock.txt", "x");
  // The holder opens read-write, sharing read-write, and locks; "ready" means the lock is held.
  HostProcess holder("kq_file_holder", {"C:\\ProgramData\\lock.txt", "rw", "rw", "lock"});
  std::string line;
  ASSERT_TRUE(holder.read_line(&line));
  ASSERT_EQ(line, "ready");
  HANDLE h = open(L"C:\\ProgramData\\lock.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // Byte 0, length 1: with FAIL_IMMEDIATELY the held lock refuses at once with
  // ERROR_LOCK_VIOLATION.
  EXPECT_FALSE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // Without FAIL_IMMEDIATELY the call blocks, so it runs on another thread; h is copied into the
  // lambda and stays open until the end.
  auto waiter = std::async(std::launch::async, [h] {
    OVERLAPPED o{};
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o);
  });
  // Still waiting after 200 ms shows the lock call blocks rather than failing.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The holder releases its lock and answers "unlocked"; the waiter must then get the lock.
  holder.write_line("unlock");
  ASSERT_TRUE(holder.read_line(&line));
  EXPECT_EQ(line, "unlocked");
  EXPECT_TRUE(waiter.get());
  // Releases the waiter's lock; ov still describes byte 0, length 1.
  EXPECT_TRUE(UnlockFileEx(h, 0, 1, 0, &ov));
  CloseHandle(h);
}

TEST_F(Files, PointerSizeAndTruncation) {
  // Share 0 with CREATE_ALWAYS gives a fresh empty file held by this handle alone.
  HANDLE h = open(L"C:\\ProgramData\\p.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  WriteFile(h, "0123456789", 10, &n, nullptr);
  LARGE_INTEGER pos{}, now{};
  pos.QuadPart = 4;
  // Truncation cuts at the file pointer: 10 bytes written, pointer moved to 4, SetEndOfFile leaves
  // 4.
  ASSERT_TRUE(SetFilePointerEx(h, pos, &now, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  // From the current position 4, moving by -10 would reach -6, which fails with
  // ERROR_NEGATIVE_SEEK.
  pos.QuadPart = -10;
  EXPECT_FALSE(SetFilePointerEx(h, pos, &now, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(h);
  // Append-only access writes at the end whatever the file pointer says.
  h = CreateFileW(L"C:\\ProgramData\\p.bin", FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteFile(h, "ab", 2, &n, nullptr);
  CloseHandle(h);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\ProgramData\\p.bin", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 6u);
}

TEST_F(Files, FindMatchesWildcardsWithoutCase) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\find", nullptr));
  // Three files: two ending in .log with different case, and one .txt.
  for (const wchar_t* name : {L"One.log", L"two.LOG", L"three.txt"}) write_text((std::wstring(L"C:\\ProgramData\\find\\") + name).c_str(), "x");
  WIN32_FIND_DATAW d;
  // Matching ignores case: *.log finds One.log and two.LOG but not three.txt.
  HANDLE f = FindFirstFileW(L"C:\\ProgramData\\find\\*.log", &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::set<std::wstring> names{d.cFileName};
  while (FindNextFileW(f, &d)) names.insert(d.cFileName);
  // FindNextFileW ends the listing with ERROR_NO_MORE_FILES, not another error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(f);
  EXPECT_EQ(names, (std::set<std::wstring>{L"One.log", L"two.LOG"}));
  // A plain * lists "." first.
  f = FindFirstFileW(L"C:\\ProgramData\\find\\*", &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(d.cFileName, L".");
  FindClose(f);
  // No match in an existing folder is ERROR_FILE_NOT_FOUND; a missing folder is
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(FindFirstFileW(L"C:\\ProgramData\\find\\*.none", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(L"C:\\ProgramData\\nofolder\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, MoveReplacesOnlyWhenAsked) {
  write_text(L"C:\\ProgramData\\a.txt", "a");
  write_text(L"C:\\ProgramData\\b.txt", "b");
  // Without MOVEFILE_REPLACE_EXISTING an existing target refuses the move with
  // ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\a.txt", L"C:\\ProgramData\\b.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // With the flag the move replaces b.txt, which then holds "a", and a.txt is gone.
  EXPECT_TRUE(MoveFileExW(L"C:\\ProgramData\\a.txt", L"C:\\ProgramData\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\a.txt"), INVALID_FILE_ATTRIBUTES);
  // TRUE refuses to overwrite: the first copy makes c.txt, the second fails with
  // ERROR_FILE_EXISTS.
  EXPECT_TRUE(CopyFileW(L"C:\\ProgramData\\b.txt", L"C:\\ProgramData\\c.txt", TRUE));
  EXPECT_FALSE(CopyFileW(L"C:\\ProgramData\\b.txt", L"C:\\ProgramData\\c.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

// A call that cannot have the database (a forked copy of the process enters it no more)
// fails with ERROR_GEN_FAILURE and leaves the file as it was. The copy's answer is its
// exit code: the last error, or 0 when the call succeeded.
TEST_F(Files, ACallWithoutTheDatabaseFailsWithAGeneralFailureAndLosesNothing) {
  // Each case names the call for the trace and makes that call in the forked copy.
  const struct {
    const char* call;
    BOOL (*make)();
  } cases[] = {
      {"DeleteFileW", [] { return DeleteFileW(L"C:\\ProgramData\\kept.txt"); }},
      {"MoveFileExW", [] { return MoveFileExW(L"C:\\ProgramData\\kept.txt", L"C:\\ProgramData\\moved.txt", 0); }},
  };
  write_text(L"C:\\ProgramData\\kept.txt", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
      // Cleared first, so a failure that sets no error exits 0 and fails the check instead of
      // passing on an error left from before the fork. _exit skips atexit handlers and stdio
      // flushing in the copy, and an exit status keeps only 8 bits, hence the mask.
      SetLastError(ERROR_SUCCESS);
      ::_exit(c.make() ? 0 : static_cast<int>(GetLastError() & 0xFF));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    // A crash or signal is no answer, so the copy must have exited.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), ERROR_GEN_FAILURE);
    // Either failing call must leave kept.txt with its text and no moved.txt.
    EXPECT_EQ(read_text(L"C:\\ProgramData\\kept.txt"), "kept");
    EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\moved.txt"), INVALID_FILE_ATTRIBUTES);
  }
}

TEST_F(Files, ExpansionLeavesUnknownAndEmptyNamesWholeAndGoesOnAfterThem) {
  // Names are matched without case, as %kq_x% in the first case shows.
  ASSERT_TRUE(SetEnvironmentVariableW(L"KQ_X", L"val"));
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  } cases[] = {
      {L"a%KQ_X%b%kq_x%c", L"avalbvalc"},
      {L"x%%KQ_X%%y", L"x%%KQ_X%%y"},           // "%%" is an empty name, not an escape
      {L"%KQ_NOPE%KQ_X%", L"%KQ_NOPE%KQ_X%"},   // the closing % opens nothing
      {L"%%KQ_X%", L"%%KQ_X%"},
      {L"%KQ_X%%KQ_X%", L"valval"},
      {L"100%", L"100%"},
  };
  // Each result is checked with its returned count, which includes the terminator: "avalbvalc" is
  // 9 characters, so 10.
  for (const auto& c : cases) {
    wchar_t buf[64];
    // 64 characters hold every expected result, so no case is cut short.
    DWORD n = ExpandEnvironmentStringsW(c.text, buf, 64);
    EXPECT_STREQ(buf, c.expected) << c.text;
    EXPECT_EQ(n, wcslen(c.expected) + 1) << c.text;
  }
}

TEST_F(Files, EnvironmentAndKnownFolders) {
  wchar_t buf[MAX_PATH];
  // Variable names are matched without case: programdata finds ProgramData's value.
  ASSERT_GT(GetEnvironmentVariableW(L"programdata", buf, MAX_PATH), 0u);
  EXPECT_STREQ(buf, L"C:\\ProgramData");
  EXPECT_EQ(GetEnvironmentVariableW(L"KQ_NOT_SET", buf, MAX_PATH), 0u);
  // A missing variable returns 0 and sets ERROR_ENVVAR_NOT_FOUND.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  // Too small a buffer returns the size needed with the terminator: "C:\Windows" is 10 characters,
  // so 11.
  EXPECT_EQ(GetEnvironmentVariableW(L"SystemRoot", buf, 3), 11u) << "needed size with terminator";
  // The known name expands, the unknown %NOPE% stays as written; the count includes the
  // terminator.
  DWORD n = ExpandEnvironmentStringsW(L"%SystemRoot%\\%NOPE%\\x", buf, MAX_PATH);
  EXPECT_STREQ(buf, L"C:\\Windows\\%NOPE%\\x");
  EXPECT_EQ(n, wcslen(buf) + 1);
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
  EXPECT_STREQ(buf, L"C:\\ProgramData");
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
  EXPECT_STREQ(buf, L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  ASSERT_GT(GetTempPathW(MAX_PATH, buf), 0u);
  // The temporary path ends in a backslash and spells TEMP in capitals.
  EXPECT_STREQ(buf, L"C:\\Windows\\TEMP\\");
  // Unlike the too-small case, a successful call returns the length without the terminator: 10.
  ASSERT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);
  EXPECT_STREQ(buf, L"C:\\Windows");
}

TEST_F(Files, RangeLocksOnOneHandleAndAcrossHandles) {
  // Each case is a list of lock and unlock steps on two handles of one file, each step with the
  // error it must give.
  enum Op { Shared, Exclusive, Unlock };
  struct Step {
    int handle;  // 0 or 1: two opens of one file
    Op op;
    DWORD offset, length;
    DWORD error;  // 0: succeeds
  };
  // Worked case, overlapping shared ranges: 0..9 and 5..14 on handle 0 keep byte 12 from handle 1;
  // unlocking 0..9 frees 0..4, but 12 stays covered by 5..14 until that range is unlocked too.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"exclusive twice on one handle",
       {{0, Exclusive, 0, 10, 0},
        {0, Exclusive, 0, 10, ERROR_LOCK_VIOLATION},
        {0, Shared, 5, 1, ERROR_LOCK_VIOLATION},
        {0, Unlock, 0, 10, 0},
        {0, Unlock, 0, 10, ERROR_NOT_LOCKED},
        {1, Exclusive, 0, 10, 0}}},
      {"shared then exclusive on one handle stays shared",
       {{0, Shared, 0, 10, 0},
        {0, Exclusive, 0, 10, ERROR_LOCK_VIOLATION},
        {1, Shared, 0, 10, 0},
        {1, Exclusive, 20, 5, 0},
        {0, Unlock, 0, 10, 0},
        {1, Unlock, 0, 10, 0},
        {1, Unlock, 20, 5, 0}}},
      {"unlock of a range never locked",
       {{0, Unlock, 0, 10, ERROR_NOT_LOCKED},
        {0, Exclusive, 0, 10, 0},
        {0, Unlock, 0, 5, ERROR_NOT_LOCKED},
        {1, Unlock, 0, 10, ERROR_NOT_LOCKED},
        {0, Unlock, 0, 10, 0}}},
      {"overlapping shared ranges release only what no other range covers",
       {{0, Shared, 0, 10, 0},
        {0, Shared, 5, 10, 0},
        {1, Exclusive, 12, 1, ERROR_LOCK_VIOLATION},
        {0, Unlock, 0, 10, 0},
        {1, Exclusive, 12, 1, ERROR_LOCK_VIOLATION},
        {1, Exclusive, 0, 5, 0},
        {0, Unlock, 5, 10, 0},
        {1, Exclusive, 12, 1, 0}}},
      {"exclusive across handles",
       {{0, Exclusive, 0, 10, 0},
        {1, Shared, 9, 1, ERROR_LOCK_VIOLATION},
        {1, Exclusive, 10, 10, 0},
        {0, Exclusive, 15, 1, ERROR_LOCK_VIOLATION},
        {1, Unlock, 10, 10, 0},
        {0, Exclusive, 15, 1, 0}}},
  };
  write_text(L"C:\\ProgramData\\ranges.bin", std::string(64, 'r'));
  for (const auto& c : cases) {
    // Two fresh handles per case, both sharing read and write so they can be open together.
    HANDLE h[2];
    for (HANDLE& one : h) {
      one = open(L"C:\\ProgramData\\ranges.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                 OPEN_EXISTING);
      ASSERT_NE(one, INVALID_HANDLE_VALUE);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      // Only Offset is set; the high offset and high length stay 0.
      OVERLAPPED at{};
      at.Offset = st.offset;
      // Lock steps never wait. An unlock must name exactly a range this handle locked: unlocking
      // 0..4 of a 0..9 lock, or another handle's range, gives ERROR_NOT_LOCKED.
      BOOL ok = st.op == Unlock ? UnlockFileEx(h[st.handle], 0, st.length, 0, &at)
                                : LockFileEx(h[st.handle], LOCKFILE_FAIL_IMMEDIATELY |
                                                               (st.op == Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0),
                                             0, st.length, 0, &at);
      // A successful step records 0, which is how Step::error marks success.
      DWORD error = ok ? 0 : GetLastError();
      EXPECT_EQ(error, st.error) << c.name << ", step " << i;
    }
    // Closing the handles releases what they held.
    CloseHandle(h[0]);
    CloseHandle(h[1]);
    // A fresh read handle locking all 64 bytes at once shows nothing from the case remains.
    HANDLE next = open(L"C:\\ProgramData\\ranges.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    OVERLAPPED at{};
    EXPECT_TRUE(LockFileEx(next, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 64, 0, &at)) << c.name;
    CloseHandle(next);
  }
}

// One handle locks byte 0; a second exclusive lock of that byte on the same handle waits instead
// of failing.
TEST_F(Files, AnExclusiveLockOfTheSameHandleWaitsForItsRelease) {
  write_text(L"C:\\ProgramData\\wait.bin", "w");
  // Share 0: only this handle has the file.
  HANDLE h = open(L"C:\\ProgramData\\wait.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  ASSERT_TRUE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at));
  auto waiter = std::async(std::launch::async, [h] {
    OVERLAPPED o{};
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o);
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Releasing the first lock lets the waiter's lock through; the second unlock releases that one,
  // so each lock needs its own unlock.
  EXPECT_TRUE(UnlockFileEx(h, 0, 1, 0, &at));
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(UnlockFileEx(h, 0, 1, 0, &at));
  CloseHandle(h);
}

// Processes of the machine that race for file names: each runs kq_file_racer with its
// arguments; every round starts in all of them at once. Returns each round's lines, one
// per racer.
std::vector<std::vector<std::string>> race(const std::vector<std::vector<std::string>>& args, int rounds) {
  // Racers start one by one; each must print "ready" before the next starts.
  std::vector<std::unique_ptr<HostProcess>> racers;
  std::string line;
  for (const auto& a : args) {
    racers.push_back(std::make_unique<HostProcess>("kq_file_racer", a));
    EXPECT_TRUE(racers.back()->read_line(&line));
    EXPECT_EQ(line, "ready");
  }
  std::vector<std::vector<std::string>> out(rounds);
  for (int r = 0; r < rounds; ++r) {
    // Every racer gets "go" before any answer is read, so their calls overlap.
    for (auto& racer : racers) racer->write_line("go");
    // Answers are read in racer order, so out[r][p] is racer p's line in round r; a racer that
    // gives none reads "no answer".
    for (auto& racer : racers) out[r].push_back(racer->read_line(&line) ? line : "no answer");
  }
  // Closing stdin ends each racer, and each must exit 0.
  for (auto& racer : racers) {
    racer->close_stdin();
    EXPECT_EQ(racer->wait(), 0);
  }
  return out;
}

TEST_F(Files, ProcessesOpeningOneNewFileAtOnceAllGetIt) {
  // Eight racers and 200 rounds, each disposition in a folder of its own.
  constexpr int kProcesses = 8, kRounds = 200;
  for (const char* disposition : {"always", "create"}) {
    std::string folder = std::string("C:\\ProgramData\\race-") + disposition;
    ASSERT_TRUE(CreateDirectoryW(std::wstring(folder.begin(), folder.end()).c_str(), nullptr));
    // Every racer has the same arguments: open a new file in the folder with the given
    // disposition.
    auto rounds = race(std::vector<std::vector<std::string>>(kProcesses, {"open", folder, disposition}), kRounds);
    for (int r = 0; r < kRounds; ++r) {
      std::map<std::string, int> outcomes;
      // Counts each answer: exactly one racer must report 0 and the other seven the code on the
      // right, as the message below states.
      for (const auto& line : rounds[r]) ++outcomes[line];
      EXPECT_EQ(outcomes, (std::map<std::string, int>{{"0", 1}, {"183", kProcesses - 1}}))
          << disposition << " round " << r << ": one makes it, the others open it";
    }
  }
}

TEST_F(Files, MovesOntoOneNewNameLetExactlyOneWin) {
  constexpr int kProcesses = 8, kRounds = 100;
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\moves", nullptr));
  std::vector<std::vector<std::string>> args;
  // Racer p gets the tag "p<p>"; the checks below show it moves its own file p<p>-<round>, holding
  // its tag, onto t<round>.
  for (int p = 0; p < kProcesses; ++p) args.push_back({"move", "C:\\ProgramData\\moves", "p" + std::to_string(p)});
  auto rounds = race(args, kRounds);
  for (int r = 0; r < kRounds; ++r) {
    std::string winner;
    for (int p = 0; p < kProcesses; ++p) {
      const std::string& line = rounds[r][p];
      std::string tag = "p" + std::to_string(p);
      std::wstring source = L"C:\\ProgramData\\moves\\" + std::wstring(tag.begin(), tag.end()) + L"-" + std::to_wstring(r);
      // Only one racer may report "moved", and its source file must be gone.
      if (line == "moved") {
        EXPECT_TRUE(winner.empty()) << "round " << r << ": " << winner << " and " << tag << " both moved";
        winner = tag;
        EXPECT_EQ(GetFileAttributesW(source.c_str()), INVALID_FILE_ATTRIBUTES);
      } else {
        // A loser reports the failure code, and its source keeps its tag as contents.
        EXPECT_EQ(line, "failed 183") << "round " << r;
        EXPECT_EQ(read_text(source.c_str()), tag) << "round " << r << ": the loser keeps its file";
      }
    }
    // The target holds the winner's tag; if nobody moved, winner is empty while the target reads
    // "<missing>", so the round fails then too.
    EXPECT_EQ(read_text((L"C:\\ProgramData\\moves\\t" + std::to_wstring(r)).c_str()), winner) << "round " << r;
  }
}

}  // namespace
