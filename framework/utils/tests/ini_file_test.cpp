/*
 * Tests the INI document type, its wrapper and the one-shot helpers against real files in kFolder
 * on a test machine. IniFile is always given the Windows path, while the fixture reads and writes
 * the raw bytes of the same file through host(), so each saved byte can be compared. The tests
 * cover byte-exact loading and saving in three encodings, parsing and lookup rules, and integer
 * reads that report their outcome through GetLastError. They also cover rejected encodings, the
 * security applied on save, and locking. Concurrent writers and peer processes from HostProcess
 * check that a save is whole and that no update is lost.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "utils/ini_file.h"
#include "utils/ini_file_wrapper.h"

namespace {

namespace fs = std::filesystem;
using tyk::ini::IniFile;
using kq::testing::HostProcess;

// Every test works inside this one folder, and others() lists what is left in it afterwards.
constexpr wchar_t kFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest";

// Encodes each character as UTF-16 code units in the chosen byte order. A value of 0x10000 or more
// is split into a surrogate pair: 0x1F600 gives 0xF600 after the subtraction, then D800|0x3D =
// D83D and DC00|0x200 = DE00. Where wchar_t is 16 bits, surrogates already in the string pass
// through as single units.
std::string utf16(const std::wstring& text, bool big_endian) {
  std::string out;
  for (wchar_t wc : text) {
    auto unit = [&](unsigned u) {
      // The high and low bytes of one unit; big_endian only decides which of the two is written
      // first.
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big_endian ? hi : lo;
      out += big_endian ? lo : hi;
    };
    auto c = static_cast<unsigned>(wc);
    if (c >= 0x10000) {
      unit(0xD800 | (c - 0x10000) >> 10);
      unit(0xDC00 | ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

class IniFiles : public kq::testing::MachineTest {
 protected:
  std::wstring path(const std::wstring& name) const { return std::wstring(kFolder) + L"\\" + name; }
  std::string narrow(const std::wstring& windows_path) const {
    std::string s;
    // Keeps only the low byte of each character, so an ASCII path such as kFolder's comes through
    // unchanged for the peer process's argument list.
    for (wchar_t c : windows_path) s += static_cast<char>(c);
    return s;
  }
  void write(const std::wstring& name, const std::string& bytes) {
    // The stream is opened in binary mode so "\r\n" and the byte-order marks are written exactly
    // as given. The temporary stream closes the file before the next statement runs.
    std::ofstream(host(path(name)), std::ios::binary) << bytes;
  }
  std::string read(const std::wstring& name) {
    std::ifstream in(host(path(name)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::wstring& name) { return fs::exists(host(path(name))); }
  // Files of the folder other than the given ones (left-over temporary files).
  std::vector<std::string> others(std::initializer_list<std::string> known) {
    std::vector<std::string> out;
    // Any name not listed counts as left over. Tests use this to prove that a save leaves no
    // temporary file beside its target.
    for (const auto& e : fs::directory_iterator(host(kFolder))) {
      std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }
};

// The canonical text of one document, as the three encodings write it.
const std::wstring kCanonical =
    L"\r\n[Alpha]\r\nbeta=2\r\nGamma=caf\u00e9 \xD83D\xDE00\r\n"
    L"\r\n[Alpha.child]\r\nk= spaced \r\n"
    L"\r\n[empty]\r\n"
    L"\r\n[zeta]\r\nA=1\r\nb=\r\n";

TEST_F(IniFiles, EachEncodingLoadsAndSavesByteExact) {
  struct Case {
    const char* what;
    std::string bytes;
    int encoding;
  } cases[] = {
      {"UTF-8", "\xEF\xBB\xBF" + std::string(reinterpret_cast<const char*>(u8"\r\n[Alpha]\r\nbeta=2\r\nGamma=caf\u00e9 \U0001F600\r\n"
                                                                            "\r\n[Alpha.child]\r\nk= spaced \r\n"
                                                                            "\r\n[empty]\r\n"
                                                                            "\r\n[zeta]\r\nA=1\r\nb=\r\n")),
       IniFile::encoding_utf8},
      {"UTF-16LE", "\xFF\xFE" + utf16(kCanonical, false), IniFile::encoding_utf16le},
      {"UTF-16BE", "\xFE\xFF" + utf16(kCanonical, true), IniFile::encoding_utf16be},
  };
  // For each encoding the check covers detection from the mark, case-insensitive lookup of a
  // surrogate pair, and a byte-exact save.
  for (const auto& c : cases) {
    write(L"in.ini", c.bytes);
    IniFile doc;
    ASSERT_TRUE(doc.load(path(L"in.ini"))) << c.what << " " << GetLastError();
    // A successful load is expected to reset the last error to zero, not merely to leave it alone.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(doc.encoding(), c.encoding) << c.what;
    // Both the section and the key are found in a different case from how the file spells them.
    EXPECT_EQ(IniFile::get_string(doc.find_section(L"ALPHA"), L"gamma", L""), L"caf\u00e9 \xD83D\xDE00") << c.what;
    ASSERT_TRUE(doc.save(path(L"out.ini"))) << c.what << " " << GetLastError();
    EXPECT_EQ(read(L"out.ini"), c.bytes) << c.what;
    // And across encodings: the same document in another one.
    int other = c.encoding % 3 + 1;
    ASSERT_TRUE(doc.save(path(L"other.ini"), other));
    IniFile again;
    ASSERT_TRUE(again.load(path(L"other.ini")));
    EXPECT_EQ(again.encoding(), other);
    // A round trip through another encoding must lose nothing: saving back in the first encoding
    // reproduces the original bytes.
    ASSERT_TRUE(again.save(path(L"back.ini"), c.encoding));
    EXPECT_EQ(read(L"back.ini"), c.bytes) << c.what;
  }
  EXPECT_TRUE(others({"in.ini", "out.ini", "other.ini", "back.ini"}).empty()) << "no temporary file is left";
}

TEST_F(IniFiles, ParsingRules) {
  // Keys before a header, comments, blanks around "=", repeated and differently cased
  // headers, a nested header without its parent, a line without "=", no mark.
  write(L"rules.ini",
        "orphan=1\n"
        "[Main]\n"
        "; comment=1\n"
        "# comment=2\n"
        "key = value \r\n"
        "noequals\n"
        "Zed=first\n"
        "[MAIN]\n"
        "zed=second\n"
        "other=x=y\n"
        "[a.b]\n"
        "deep=1\n"
        "[]\n");
  IniFile doc;
  ASSERT_TRUE(doc.load(path(L"rules.ini")));
  EXPECT_EQ(doc.encoding(), IniFile::encoding_utf8);
  // The key that comes before any header is dropped, not stored in the root.
  EXPECT_TRUE(doc.root().keys.empty());
  // The root lists only top-level names, sorted without regard to case. "a" exists only as the
  // parent of [a.b], "[]" makes a section with an empty name, and [Main] keeps its first spelling
  // although [MAIN] repeats it.
  EXPECT_EQ(IniFile::get_section_names(doc.root()), (std::vector<std::wstring>{L"", L"a", L"Main"}));
  const auto& main = doc.find_section(L"main");
  // The comment lines and "noequals" give no keys. The space before "=" stays part of the name,
  // and Zed keeps its first spelling while taking the later value.
  EXPECT_EQ(IniFile::get_key_names(main), (std::vector<std::wstring>{L"key ", L"other", L"Zed"}));
  EXPECT_EQ(IniFile::get_string(main, L"KEY ", L""), L" value ");
  EXPECT_EQ(IniFile::get_string(main, L"zED", L""), L"second");
  // Only the first "=" splits a line, so the rest stays in the value.
  EXPECT_EQ(IniFile::get_string(main, L"other", L""), L"x=y");
  EXPECT_EQ(IniFile::get_int(doc.find_section(L"A.B"), L"deep", 0), 1);

  // Root keys are never written: the expected output below has none.
  doc.root().keys[L"rootkey"] = L"not saved";
  ASSERT_TRUE(doc.save(path(L"rules.ini")));
  // The saved form keeps the document's UTF-8 mark and uses CRLF. Each header is preceded by a
  // blank line, sections are in sorted order, a parent with no keys of its own gets its own
  // header, and a child is written under its full dotted name.
  EXPECT_EQ(read(L"rules.ini"),
            "\xEF\xBB\xBF"
            "\r\n[]\r\n"
            "\r\n[a]\r\n"
            "\r\n[a.b]\r\ndeep=1\r\n"
            "\r\n[Main]\r\nkey = value \r\nother=x=y\r\nZed=second\r\n");

  // A file holding only its mark: an empty document that keeps its encoding.
  write(L"mark.ini", "\xFE\xFF");
  IniFile marked;
  // A file holding only a mark still sets the encoding, and saving the empty document writes back
  // just those two bytes.
  ASSERT_TRUE(marked.load(path(L"mark.ini")));
  EXPECT_EQ(marked.encoding(), IniFile::encoding_utf16be);
  EXPECT_TRUE(marked.root().sections.empty());
  ASSERT_TRUE(marked.save(path(L"mark.ini")));
  EXPECT_EQ(read(L"mark.ini"), "\xFE\xFF");
}

TEST_F(IniFiles, ReadingKeys) {
  IniFile doc;
  // get_section creates the section, so the loop below has a place to write to.
  auto& s = doc.get_section(L"n");
  struct Case {
    const wchar_t* text;
    int as_int;
    DWORD int_error;
    int64_t as_int64;
    DWORD int64_error;
  } cases[] = {
      {L"42", 42, 0, 42, 0},
      {L"  -17 apples", -17, 0, -17, 0},
      {L"+8", 8, 0, 8, 0},
      {L"0x1F", 0, 0, 0, 0},  // stops at the x
      {L"letters", -1, ERROR_INVALID_DATATYPE, -1, ERROR_INVALID_DATATYPE},
      {L"", -1, ERROR_INVALID_DATATYPE, -1, ERROR_INVALID_DATATYPE},
      {L"-", -1, ERROR_INVALID_DATATYPE, -1, ERROR_INVALID_DATATYPE},
      {L"2147483647", 2147483647, 0, 2147483647, 0},
      {L"-2147483648", INT32_MIN, 0, INT32_MIN, 0},
      {L"2147483648", -1, ERROR_INVALID_DATATYPE, 2147483648LL, 0},
      {L"12345678901", -1, ERROR_INVALID_DATATYPE, 12345678901LL, 0},
      {L"9223372036854775807", -1, ERROR_INVALID_DATATYPE, INT64_MAX, 0},
      {L"-9223372036854775808", -1, ERROR_INVALID_DATATYPE, INT64_MIN, 0},
      {L"9223372036854775808", -1, ERROR_INVALID_DATATYPE, -1, ERROR_INVALID_DATATYPE},
  };
  for (const auto& c : cases) {
    IniFile::set_string(s, L"k", c.text);
    // The parse skips leading blanks, takes an optional sign and stops at the first non-digit, so
    // "0x1F" reads as 0. Having no digits, or a value outside the 32-bit range, gives the default
    // with ERROR_INVALID_DATATYPE, while get_int64 accepts up to the 64-bit limits. The key is
    // looked up here as "K" to show case does not matter.
    EXPECT_EQ(IniFile::get_int(s, L"K", -1), c.as_int) << c.text;
    EXPECT_EQ(GetLastError(), c.int_error) << c.text;
    EXPECT_EQ(IniFile::get_int64(s, L"k", -1), c.as_int64) << c.text;
    EXPECT_EQ(GetLastError(), c.int64_error) << c.text;
  }
  EXPECT_EQ(IniFile::get_int(s, L"missing", 5), 5);
  // A missing key gives the default and ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(IniFile::get_string(s, L"missing", L"d"), L"d");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  IniFile::set_int64(s, L"neg", -5000000000LL);
  EXPECT_EQ(IniFile::get_string(s, L"NEG", L""), L"-5000000000");
}

TEST_F(IniFiles, WrapperReadsWithoutCreatingSections) {
  auto doc = tyk::ini::CIniFileWrapper::Factory().Create();
  // Reading a section that does not exist must not create it, as the empty name list that follows
  // proves.
  EXPECT_TRUE(doc->GetKeyNames(L"missing.section").empty());
  EXPECT_TRUE(doc->GetSectionNames().empty()) << "a read creates nothing";
  EXPECT_EQ(doc->GetInt(L"missing", L"k", 3), 3);
  // Writing to a dotted name creates both the parent "Settings" and its child "Inner".
  doc->SetInt64(L"Settings.Inner", L"count", 12);
  doc->SetText(L"settings", L"name", L"x");
  doc->SetString(L"SETTINGS", L"Name", L"y");
  // The three spellings resolve to one section and one key, keeping the first spelling; the last
  // value written wins.
  EXPECT_EQ(doc->GetSectionNames(), std::vector<std::wstring>{L"Settings"});
  EXPECT_EQ(doc->GetKeyNames(L"settings"), std::vector<std::wstring>{L"name"});
  EXPECT_EQ(doc->GetString(L"Settings", L"NAME", L""), L"y");
  EXPECT_EQ(doc->GetInt64(L"settings.inner", L"COUNT", 0), 12);
  // Only direct children are listed. A leaf section or a missing one gives an empty list.
  EXPECT_EQ(doc->GetSubSectionNames(L"SETTINGS"), std::vector<std::wstring>{L"Inner"});
  EXPECT_TRUE(doc->GetSubSectionNames(L"settings.inner").empty());
  EXPECT_TRUE(doc->GetSubSectionNames(L"missing").empty());
  EXPECT_TRUE(doc->GetRootKeyNames().empty());
  // With encoding 0 and no security attributes, a newly made wrapper document is saved as
  // UTF-16LE.
  ASSERT_TRUE(doc->Save(path(L"wrapper.ini"), 0, nullptr));
  EXPECT_EQ(read(L"wrapper.ini").substr(0, 2), "\xFF\xFE") << "a new document is UTF-16LE";
  auto loaded = tyk::ini::CIniFileWrapper::Factory().Create();
  ASSERT_TRUE(loaded->Load(path(L"wrapper.ini")));
  EXPECT_EQ(loaded->GetString(L"settings", L"name", L""), L"y");
  EXPECT_FALSE(loaded->Load(path(L"none.ini")));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // The failed load reports ERROR_FILE_NOT_FOUND, and the content from the earlier successful load
  // stays readable.
  EXPECT_EQ(loaded->GetString(L"settings", L"name", L""), L"y") << "a failed load keeps the content";
}

TEST_F(IniFiles, InvalidEncodingTouchesNothing) {
  IniFile doc;
  IniFile::set_string(doc.get_section(L"s"), L"k", L"v");
  write(L"keep.ini", "[old]\r\n");
  // Encodings 5, -1 and 4 are all rejected with ERROR_INVALID_PARAMETER before any file is
  // touched. The existing file is left unchanged and no new file is created.
  EXPECT_FALSE(doc.save(path(L"keep.ini"), 5));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(read(L"keep.ini"), "[old]\r\n");
  EXPECT_FALSE(doc.save(path(L"new.ini"), -1));
  EXPECT_FALSE(exists(L"new.ini")) << "no file is created before the encoding is known to be valid";
  std::vector<BYTE> bytes{1, 2, 3};
  EXPECT_FALSE(doc.write_stream(bytes, 4));
  // On a rejected encoding, write_stream clears the buffer it was given instead of leaving the old
  // bytes in it.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(doc.save(L"C:\\No\\Such\\Folder\\x.ini"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(IniFiles, TheSecurityGivenToSaveIsTheFilesAfterEverySave) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The descriptor has a protected DACL that gives full access to SYSTEM only.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  IniFile doc;
  // The first pass creates the file and the second replaces it, so the descriptor must also be
  // applied when an existing file is overwritten.
  for (const wchar_t* value : {L"new", L"replaced"}) {
    IniFile::set_string(doc.get_section(L"s"), L"k", value);
    ASSERT_TRUE(doc.save(path(L"guarded.ini"), 0, &sa));
    PSECURITY_DESCRIPTOR now = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path(L"guarded.ini").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &now),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(now, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    // Reading the DACL back shows the AI flag as well as P, with the same single entry.
    EXPECT_STREQ(text, L"D:PAI(A;;FA;;;SY)") << value;
    LocalFree(text);
    LocalFree(now);
  }
  LocalFree(sd);
  // No file whose name starts with "~ki" may remain after the saves.
  for (const auto& entry : fs::directory_iterator(host(kFolder)))
    EXPECT_NE(entry.path().filename().string().rfind("~ki", 0), 0u) << "left behind: " << entry.path();
}

TEST_F(IniFiles, OneShotHelpers) {
  EXPECT_EQ(ini_GetInt(path(L"none.ini"), L"s", L"k", 7), 7);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ini_GetString(path(L"none.ini"), L"s", L"k", L"d"), L"d");
  // With no default given, ini_GetInt64 returns 0 for a missing file.
  EXPECT_EQ(ini_GetInt64(path(L"none.ini"), L"s", L"k"), 0);

  ASSERT_TRUE(ini_SetInt(path(L"state.ini"), L"State", L"count", 5));
  // Unlike a new wrapper document, a file created by the one-shot helper is written as UTF-8 with
  // its mark.
  EXPECT_EQ(read(L"state.ini"), "\xEF\xBB\xBF\r\n[State]\r\ncount=5\r\n");
  // ini_SetInt accepts a 64-bit value. Reading it back as int then falls outside 32 bits, which
  // gives the default 1 and ERROR_INVALID_DATATYPE.
  ASSERT_TRUE(ini_SetInt(path(L"state.ini"), L"state", L"Big", -9000000000LL));
  EXPECT_EQ(ini_GetInt(path(L"state.ini"), L"STATE", L"COUNT", 0), 5);
  EXPECT_EQ(ini_GetInt64(path(L"state.ini"), L"State", L"big"), -9000000000LL);
  EXPECT_EQ(ini_GetInt(path(L"state.ini"), L"State", L"big", 1), 1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATATYPE));
  EXPECT_EQ(ini_GetString(path(L"state.ini"), L"State", L"count", L""), L"5");
  EXPECT_EQ(ini_GetString(path(L"state.ini"), L"Other", L"count", L"d"), L"d");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  // An existing file keeps its encoding and its other keys.
  write(L"wide.ini", "\xFF\xFE" + utf16(L"\r\n[A]\r\nx=1\r\n", false));
  ASSERT_TRUE(ini_SetInt(path(L"wide.ini"), L"A", L"y", 2));
  // Adding a key rewrites the file in its existing UTF-16LE encoding and keeps the key that was
  // already there.
  EXPECT_EQ(read(L"wide.ini"), "\xFF\xFE" + utf16(L"\r\n[A]\r\nx=1\r\ny=2\r\n", false));
  EXPECT_TRUE(others({"state.ini", "wide.ini"}).empty());
}

TEST_F(IniFiles, ConcurrentWritersLoseNoUpdate) {
  // Read-modify-write under the lock: every key written by every thread survives, though
  // each write replaces the file.
  constexpr int kThreads = 4, kKeys = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread writes different key names, so the file must end with 4 × 15 = 60 keys. A lost
  // read-modify-write would show up as fewer keys.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k)
        if (!ini_SetInt(path(L"shared.ini"), L"S", L"t" + std::to_wstring(t) + L"k" + std::to_wstring(k), k))
          ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  IniFile doc;
  ASSERT_TRUE(doc.load(path(L"shared.ini")));
  EXPECT_EQ(doc.find_section(L"S").keys.size(), size_t(kThreads * kKeys));
}

TEST_F(IniFiles, AWriterHoldingTheLockDelaysLoad) {
  write(L"locked.ini", "[S]\r\nk=1\r\n");
  HostProcess peer("fw_utils_probe", {"hold-lock", narrow(path(L"locked.ini"))});
  std::string line;
  // Waiting for "locked" ensures the peer holds the lock before the load starts.
  ASSERT_TRUE(peer.read_line(&line));
  ASSERT_EQ(line, "locked");
  auto loading = std::async(std::launch::async, [&] {
    IniFile doc;
    bool ok = doc.load(path(L"locked.ini"));
    return ok ? IniFile::get_int(doc.find_section(L"S"), L"k", 0) : -1;
  });
  // After 300 ms the load must still be waiting. Once the peer is released, the load finishes and
  // reads k=1.
  EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  peer.write_line("release");
  EXPECT_EQ(loading.get(), 1);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(IniFiles, AFileHeldWithoutSharingFailsAfterTheRetries) {
  write(L"held.ini", "[S]\r\nk=1\r\n");
  HostProcess peer("fw_utils_probe", {"hold-open", narrow(path(L"held.ini"))});
  std::string line;
  ASSERT_TRUE(peer.read_line(&line));
  ASSERT_EQ(line, "held");
  // The one-shot setter fails at once with ERROR_SHARING_VIOLATION, while load keeps retrying
  // before it fails with the same code.
  EXPECT_FALSE(ini_SetInt(path(L"held.ini"), L"S", L"k", 2)) << "no retries inside";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  IniFile doc;
  EXPECT_FALSE(doc.load(path(L"held.ini")));  // five seconds of retries
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  peer.write_line("close");
  EXPECT_EQ(peer.wait(), 0);
  // After the peer closes its handle, the same document object loads the file.
  EXPECT_TRUE(doc.load(path(L"held.ini")));
}

TEST_F(IniFiles, AWriterKilledMidSaveLeavesAWholeFile) {
  // The writer saves a large UTF-16 document and a small UTF-8 one in turn; whenever it
  // dies, the file holds one of them completely.
  for (int saves : {1, 2, 5, 8, 13}) {
    // Killing the writer after different numbers of completed saves stops it at different points
    // in its loop.
    HostProcess writer("fw_utils_probe", {"save-loop", narrow(path(L"crash.ini"))});
    std::string line;
    for (int i = 0; i < saves; ++i) ASSERT_TRUE(writer.read_line(&line)) << line;
    writer.kill(SIGKILL);
    writer.wait();
    IniFile doc;
    ASSERT_TRUE(doc.load(path(L"crash.ini"))) << GetLastError();
    auto names = IniFile::get_section_names(doc.root());
    // The small document has one section, Section0, with two keys. The large one has 400 top-level
    // sections, each with a .Child of 25 keys; get_section_names lists only top-level names, so
    // the children are not counted in the 400.
    if (doc.encoding() == IniFile::encoding_utf8) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(doc.find_section(L"Section0").keys.size(), 2u);
    } else {
      ASSERT_EQ(names.size(), 400u);
      for (const auto& name : names) ASSERT_EQ(doc.find_section(name + L".Child").keys.size(), 25u) << name;
    }
  }
}

}  // namespace
