#pragma once
#include "winnt.h"
#include "fileapi.h"

typedef struct _OVERLAPPED_ENTRY {
  ULONG_PTR lpCompletionKey;
  LPOVERLAPPED lpOverlapped;
  ULONG_PTR Internal;
  DWORD dwNumberOfBytesTransferred;
} OVERLAPPED_ENTRY, *LPOVERLAPPED_ENTRY;

// I/O completion ports as packet queues: created with FileHandle INVALID_HANDLE_VALUE
// and no existing port (associating files is not supported: ERROR_NOT_SUPPORTED); they
// receive PostQueuedCompletionStatus packets and job notifications.
WINBASEAPI HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                                ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
// FALSE with WAIT_TIMEOUT (and *lpOverlapped null) when nothing came in time,
// ERROR_ABANDONED_WAIT_0 when the port was closed during the wait.
WINBASEAPI BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                                 PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                                 DWORD dwMilliseconds);
WINBASEAPI BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                                   ULONG ulCount, PULONG ulNumEntriesRemoved, DWORD dwMilliseconds,
                                                   BOOL fAlertable);
WINBASEAPI BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                                  ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);
// Ends the synchronous read or write of an anonymous pipe that the thread is blocked in:
// that call fails with ERROR_OPERATION_ABORTED (a write keeps what it wrote). FALSE with
// ERROR_NOT_FOUND when the thread is in no such call. Needs THREAD_TERMINATE access.
WINBASEAPI BOOL WINAPI CancelSynchronousIo(HANDLE hThread);
