// Job objects and completion ports.
#include <csignal>
#include <memory>
#include <thread>

#include "kq/testing/host_process.h"
#include "proc_fixture.h"

namespace kq::testing {
namespace {

class JobTest : public ProcessMachineTest {
 protected:
  void SetUp() override {
    ProcessMachineTest::SetUp();
    job_ = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job_, nullptr);
    // Completion port with a concurrency of 1. The association sets the completion key to job_,
    // which next() checks on every packet.
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(port_, nullptr);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT assoc{job_, port_};
    ASSERT_TRUE(SetInformationJobObject(job_, JobObjectAssociateCompletionPortInformation, &assoc, sizeof assoc));
  }
  void TearDown() override {
    if (job_) CloseHandle(job_);
    CloseHandle(port_);
    ProcessMachineTest::TearDown();
  }

  struct Message {
    DWORD id;
    DWORD pid;
  };

  // The next job message, or nothing within ms.
  bool next(Message* m, DWORD ms) {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED ov;
    if (!GetQueuedCompletionStatus(port_, &bytes, &key, &ov, ms)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
      EXPECT_EQ(ov, nullptr);
      return false;
    }
    EXPECT_EQ(key, reinterpret_cast<ULONG_PTR>(job_));
    *m = Message{bytes, static_cast<DWORD>(reinterpret_cast<uintptr_t>(ov))};
    return true;
  }

  // Messages until `until` arrives (10 s at most).
  std::vector<Message> until(DWORD id) {
    std::vector<Message> got;
    Message m;
    while (next(&m, 10000)) {
      got.push_back(m);
      if (m.id == id) break;
    }
    return got;
  }

  static bool has(const std::vector<Message>& v, DWORD id, DWORD pid) {
    return std::any_of(v.begin(), v.end(), [&](const Message& m) { return m.id == id && m.pid == pid; });
  }

  HANDLE job_ = nullptr;
  HANDLE port_ = nullptr;
};

TEST_F(JobTest, GrandchildKeepsTheJobActive) {
  // The child starts a grandchild that lives until the shared stdin ends, and exits.
  Options o;
  // Created suspended so the child joins the job before it can run and spawn. ResumeThread then
  // reports the previous suspend count of 1.
  o.flags = CREATE_SUSPENDED;
  o.stdin_pipe = true;
  Child c = start(child(L"spawn wait-stdin"), o);
  ASSERT_TRUE(AssignProcessToJobObject(job_, c.process));
  EXPECT_EQ(ResumeThread(c.thread), 1u);
  // The child prints its grandchild's pid, and its exit code is checked as 0.
  DWORD grandchild = std::stoul(read_line(c.out));
  EXPECT_EQ(finish(c), 0u);

  std::vector<Message> got = until(JOB_OBJECT_MSG_EXIT_PROCESS);
  Message m;
  while (next(&m, 200)) got.push_back(m);  // whatever else is due by now
  EXPECT_TRUE(has(got, JOB_OBJECT_MSG_NEW_PROCESS, c.pid));
  EXPECT_TRUE(has(got, JOB_OBJECT_MSG_EXIT_PROCESS, c.pid));
  EXPECT_TRUE(has(got, JOB_OBJECT_MSG_NEW_PROCESS, grandchild));
  // The grandchild shares the stdin pipe and still runs, so the job cannot have reached zero
  // active processes.
  EXPECT_FALSE(has(got, JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO, 0)) << "the grandchild still runs";
  EXPECT_EQ(got.front().id, static_cast<DWORD>(JOB_OBJECT_MSG_NEW_PROCESS));

  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acc{};
  EXPECT_TRUE(QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &acc, sizeof acc, nullptr));
  // Both the child and the grandchild count as job processes. Only the grandchild is active.
  EXPECT_EQ(acc.TotalProcesses, 2u);
  EXPECT_EQ(acc.ActiveProcesses, 1u);
  // JOBOBJECT_BASIC_PROCESS_ID_LIST holds one id inline. The three extra slots give room for four
  // ids.
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[3];
  } ids{};
  EXPECT_TRUE(QueryInformationJobObject(job_, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr));
  ASSERT_EQ(ids.list.NumberOfProcessIdsInList, 1u);
  EXPECT_EQ(ids.list.ProcessIdList[0], grandchild);

  // Closing the write end ends the grandchild's stdin, so it exits and the job reaches zero active
  // processes. The handle is nulled because it is already closed.
  CloseHandle(c.in);
  c.in = nullptr;
  got = until(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().id, static_cast<DWORD>(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO));
  EXPECT_TRUE(has(got, JOB_OBJECT_MSG_EXIT_PROCESS, grandchild));
  close(c);
}

TEST_F(JobTest, AbnormalExitAndSecondJob) {
  Options o;
  o.flags = CREATE_SUSPENDED;
  // The child exits with code 0xC0000005, which the job reports as an abnormal exit and finish
  // returns.
  Child c = start(child(L"exit C0000005"), o);
  ASSERT_TRUE(AssignProcessToJobObject(job_, c.process));
  // One job per process.
  HANDLE other = CreateJobObjectW(nullptr, nullptr);
  // The process already belongs to job_, so joining another job is refused with
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(AssignProcessToJobObject(other, c.process));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(other);
  BOOL in = FALSE;
  EXPECT_TRUE(IsProcessInJob(c.process, job_, &in));
  EXPECT_TRUE(in);
  ResumeThread(c.thread);
  auto got = until(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO);
  EXPECT_TRUE(has(got, JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS, c.pid));
  EXPECT_EQ(finish(c), 0xC0000005u);
  close(c);
}

TEST_F(JobTest, KillOnJobClose) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION back{};
  EXPECT_TRUE(QueryInformationJobObject(job_, JobObjectExtendedLimitInformation, &back, sizeof back, nullptr));
  EXPECT_EQ(back.BasicLimitInformation.LimitFlags, static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));

  Options o;
  o.stdin_pipe = true;
  o.flags = CREATE_SUSPENDED;
  Child c = start(child(L"spawn wait-stdin"), o);
  ASSERT_TRUE(AssignProcessToJobObject(job_, c.process));
  ResumeThread(c.thread);
  DWORD grandchild = std::stoul(read_line(c.out));
  HANDLE g = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(g, nullptr);
  // The 50 ms timeout shows the grandchild is alive before the job closes.
  EXPECT_EQ(WaitForSingleObject(g, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // This is the job's last handle, so KILL_ON_JOB_CLOSE ends the child and the grandchild. Nulling
  // job_ stops TearDown from closing it again.
  CloseHandle(job_);
  job_ = nullptr;
  EXPECT_EQ(WaitForSingleObject(g, 10000), WAIT_OBJECT_0);
  CloseHandle(g);
  finish(c);
  close(c);
}

TEST_F(JobTest, KillOnCloseEndsTheJobWhenItsCreatorIsKilled) {
  // The creators die without closing anything; their jobs' last handles go with them.
  constexpr int kRounds = 3, kCreators = 3, kChildren = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<HostProcess>> creators;
    std::vector<HANDLE> children;
    for (int i = 0; i < kCreators; ++i) {
      // Each proc_child run with "job-keep N" prints N child pids and then "ready". Its job stays
      // open only through its own handle.
      creators.push_back(std::make_unique<HostProcess>("proc_child", std::vector<std::string>{"job-keep", std::to_string(kChildren)}));
      std::string line;
      for (int k = 0; k < kChildren; ++k) {
        ASSERT_TRUE(creators.back()->read_line(&line));
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(line));
        ASSERT_NE(h, nullptr) << line;
        children.push_back(h);
      }
      ASSERT_TRUE(creators.back()->read_line(&line));
      ASSERT_EQ(line, "ready");
    }
    for (HANDLE h : children) EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (auto& c : creators) c->kill(SIGKILL);
    // A process killed by SIGKILL reports 128 + SIGKILL from wait().
    for (auto& c : creators) EXPECT_EQ(c->wait(), 128 + SIGKILL);
    // One 10 s deadline covers all children in the round. Each wait gets whatever time remains, or
    // 0 once it has passed.
    ULONGLONG deadline = GetTickCount64() + 10000;
    for (HANDLE h : children) {
      ULONGLONG now = GetTickCount64();
      EXPECT_EQ(WaitForSingleObject(h, now < deadline ? static_cast<DWORD>(deadline - now) : 0), WAIT_OBJECT_0)
          << "round " << round;
      DWORD code = 99;
      EXPECT_TRUE(GetExitCodeProcess(h, &code));
      // Exit code 0 is expected for children ended by closing the job. Code is preset to 99 so a
      // failed query cannot look like 0.
      EXPECT_EQ(code, 0u);
      CloseHandle(h);
    }
  }
}

TEST_F(JobTest, BreakawayWhenTheJobAllowsIt) {
  JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
  // With SILENT_BREAKAWAY_OK, processes the child creates are not placed in the job.
  limits.LimitFlags = JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  ASSERT_TRUE(SetInformationJobObject(job_, JobObjectBasicLimitInformation, &limits, sizeof limits));
  Options o;
  o.flags = CREATE_SUSPENDED;
  o.stdin_pipe = true;
  Child c = start(child(L"spawn wait-stdin"), o);
  ASSERT_TRUE(AssignProcessToJobObject(job_, c.process));
  ResumeThread(c.thread);
  DWORD grandchild = std::stoul(read_line(c.out));
  // The child's end is the end of the job: its grandchild broke away.
  auto got = until(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO);
  EXPECT_FALSE(has(got, JOB_OBJECT_MSG_NEW_PROCESS, grandchild));
  EXPECT_EQ(got.back().id, static_cast<DWORD>(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO));
  HANDLE g = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(g, nullptr);
  // Closing the child's stdin also ends the grandchild, which shares it.
  close(c);  // closes stdin: the grandchild ends
  EXPECT_EQ(WaitForSingleObject(g, 10000), WAIT_OBJECT_0);
  CloseHandle(g);
}

TEST(CompletionPort, PostWaitAndClose) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  DWORD bytes;
  ULONG_PTR key;
  // Preset to a non-null value so the check below proves a timeout writes nullptr.
  LPOVERLAPPED ov = reinterpret_cast<LPOVERLAPPED>(1);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ov, nullptr);
  EXPECT_TRUE(PostQueuedCompletionStatus(port, 5, 6, reinterpret_cast<LPOVERLAPPED>(7)));
  EXPECT_TRUE(PostQueuedCompletionStatus(port, 8, 9, nullptr));
  // Packets come out in the order they were posted, each with its byte count, key and OVERLAPPED
  // value.
  EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE));
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(key, 6u);
  EXPECT_EQ(ov, reinterpret_cast<LPOVERLAPPED>(7));
  EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE));
  EXPECT_EQ(bytes, 8u);

  // A packet posted by another thread wakes a waiter.
  std::thread poster([&] { PostQueuedCompletionStatus(port, 1, 2, nullptr); });
  EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
  EXPECT_EQ(key, 2u);
  poster.join();
  CloseHandle(port);
  // The handle value 4 is not a port-capable handle here, so association fails with
  // ERROR_NOT_SUPPORTED.
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(4), nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
}  // namespace kq::testing
