// The process runner with a real child of the machine.
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/process_runner.h"

namespace {

using kq::testing::json;
using tyk::systools::process_info;
using tyk::systools::process_runner;

const std::wstring kChild = L"\"C:\\Program Files\\KqTest\\runner_child.exe\"";

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  // The child's end is inheritable, ours is not.
  explicit Pipe(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
    SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
  }
};

class Runner : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"programs": [{"path": "C:\\Program Files\\KqTest\\runner_child.exe", "target": "runner_child"}]})");
  }
  static void close(process_info& info) {
    CloseHandle(info.process_handle);
    CloseHandle(info.thread_handle);
  }
  // The child's standard handles on the pipes given, and the pipes' ends handed to the
  // runner, as its callers do.
  static void wire(process_runner& r, const Pipe* in, const Pipe* out, const Pipe* err = nullptr) {
    r.startup_info.dwFlags = STARTF_USESTDHANDLES;
    if (in) {
      r.startup_info.hStdInput = r.input_read = in->read;
      r.input_write = in->write;
    }
    if (out) {
      r.startup_info.hStdOutput = r.output_write = out->write;
      r.output_read = out->read;
    }
    if (err) {
      r.startup_info.hStdError = r.error_write = err->write;
      r.error_read = err->read;
    }
  }
};

TEST_F(Runner, CapturesAMegabyteOnEachPipeWhateverOrderTheChildWrites) {
  // The child fills its error pipe before it writes any output: read one after the
  // other, neither side would ever finish.
  constexpr size_t kSize = 1 << 20;
  Pipe out(false), err(false);
  process_info info;
  process_runner r(&info, kChild + L" flood " + std::to_wstring(kSize) + L" " + std::to_wstring(kSize) + L" 7");
  r.wait_ms = 30000;
  wire(r, nullptr, &out, &err);
  std::vector<uint8_t> output, error;
  r.output = &output;
  r.error = &error;
  std::vector<bool> inheritance;
  r.on_inheritance = [&](bool on) { inheritance.push_back(on); };

  EXPECT_EQ(r.run(), 7u);
  EXPECT_EQ(output, pattern(kSize));
  EXPECT_EQ(error, pattern(kSize));
  EXPECT_EQ(inheritance, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.output_write, nullptr);  // the child's ends were closed here
  EXPECT_NE(info.process_id, 0u);
  CloseHandle(out.read);
  CloseHandle(err.read);
  close(info);
}

TEST_F(Runner, InputIsWrittenBeforeTheOutputIsRead) {
  Pipe in(true), out(false);
  process_info info;
  process_runner r(&info, kChild + L" echo 3");
  r.wait_ms = 10000;
  wire(r, &in, &out);
  const std::vector<uint8_t> input = {'p', 'i', 'n', 'g'};
  std::vector<uint8_t> output = {'o', 'l', 'd'};
  r.input = &input;
  r.output = &output;
  EXPECT_EQ(r.run(), 3u);
  EXPECT_EQ(output, input);
  CloseHandle(out.read);
  close(info);
}

TEST_F(Runner, AChildThatWritesAMegabyteBeforeReadingAMegabyteCompletes) {
  // Written one after the other, the runner's input and the child's output would both
  // fill their pipes and wait for each other.
  constexpr size_t kSize = 1 << 20;
  Pipe in(true), out(false);
  process_info info;
  process_runner r(&info, kChild + L" write-first " + std::to_wstring(kSize) + L" " + std::to_wstring(kSize));
  r.wait_ms = 60000;
  wire(r, &in, &out);
  const std::vector<uint8_t> input = pattern(kSize);
  std::vector<uint8_t> output;
  r.input = &input;
  r.output = &output;
  auto running = std::async(std::launch::async, [&] { return r.run(); });
  if (running.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the runner and its child wait for each other";
    // Lets a stuck runner fail: without the child, and without the child's end of the
    // input that such a runner still holds, its write breaks.
    TerminateProcess(info.process_handle, 1);
    CloseHandle(in.read);
  }
  EXPECT_EQ(running.get(), 0u) << "the child got its whole input";
  EXPECT_EQ(output, pattern(kSize));
  EXPECT_EQ(r.input_write, nullptr);
  CloseHandle(out.read);
  close(info);
}

TEST_F(Runner, AChildThatKeepsItsOutputOpenReturnsAtTheWaitTime) {
  Pipe in(true), out(false);
  process_info info;
  process_runner r(&info, kChild + L" hold");
  r.wait_ms = 300;
  wire(r, &in, &out);
  r.input_write = nullptr;  // ours: it keeps the child, and its output, open
  std::vector<uint8_t> output;
  r.output = &output;
  auto running = std::async(std::launch::async, [&] { return r.run(); });
  bool returned = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the runner waited for the end of the output";
  if (!returned) CloseHandle(in.write), in.write = nullptr;  // lets a stuck runner return
  EXPECT_EQ(running.get(), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(info.process_handle, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "left running";
  const std::string held = "held";
  EXPECT_EQ(held.compare(0, output.size(), std::string(output.begin(), output.end())), 0)
      << "what had arrived is kept";

  if (in.write) CloseHandle(in.write);
  EXPECT_EQ(WaitForSingleObject(info.process_handle, 10000), WAIT_OBJECT_0);
  CloseHandle(out.read);
  close(info);
}

TEST_F(Runner, WaitTimesAndFailures) {
  // Wait time 0: the runner does not wait at all.
  Pipe in(true);
  process_info info;
  process_runner r(&info, kChild + L" wait");
  wire(r, &in, nullptr);
  r.input_write = nullptr;  // ours: it keeps the child waiting
  EXPECT_EQ(r.run(), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(info.process_handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A wait that elapses gives STILL_ACTIVE too.
  process_info second;
  Pipe in2(true);
  process_runner r2(&second, kChild + L" wait");
  r2.wait_ms = 50;
  wire(r2, &in2, nullptr);
  r2.input_write = nullptr;
  EXPECT_EQ(r2.run(), static_cast<DWORD>(STILL_ACTIVE));

  // Closing the input ends both.
  CloseHandle(in.write);
  CloseHandle(in2.write);
  for (process_info* p : {&info, &second}) {
    EXPECT_EQ(WaitForSingleObject(p->process_handle, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(p->process_handle, &code));
    EXPECT_EQ(code, 0u);
    close(*p);
  }

  process_info none;
  process_runner missing(&none, L"\"C:\\Program Files\\KqTest\\missing.exe\" x");
  std::vector<bool> inheritance;
  missing.on_inheritance = [&](bool on) { inheritance.push_back(on); };
  missing.inherit_handles = true;
  try {
    missing.run();
    ADD_FAILURE() << "started a missing program";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Unable to create process '\"C:\\Program Files\\KqTest\\missing.exe\" x'!");
  }
  EXPECT_EQ(inheritance, (std::vector<bool>{true, false}));
}

}  // namespace
