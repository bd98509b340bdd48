// One vocabulary for threads, locks and condition variables over POSIX
// threads.  No operation prints or throws; results come back as codes.
//
// VkStdTerminateThread cancels a thread.  Cancellation unwinds through the
// thread's frames, so the system's own threads are not stopped that way:
// they watch a stop flag and are woken through their condition variable.
#pragma once

#include <pthread.h>

typedef pthread_t VkThreadHandle;
typedef pthread_mutex_t VkLockStruct;
typedef pthread_cond_t VkConditionVariable;
typedef void* (*VkThreadEntry)(void*);

// Starts a detached thread: 0 started, 1 not started (the handle untouched).
int VkStdCreateThread(VkThreadHandle* handle, VkThreadEntry entry, void* arg);
// Starts a joinable thread with default attributes: 0 started, 1 not.
int VkStdCreateJoinableThread(VkThreadHandle* handle, VkThreadEntry entry, void* arg);
// Asks the thread to cancel, then waits for it to end.
void VkStdTerminateThread(VkThreadHandle handle);
// A cancellation point: the calling thread ends here when a cancel is pending.
void VkStdTestTermination();

// Initialises `lock` as a recursive mutex: 0, or the POSIX error number of
// the first step that failed.
int VkStdInitCriticalSess(VkLockStruct* lock);
// Destroys the lock; nothing for a null lock.
void VkStdDeleteCriticalSess(VkLockStruct* lock);
// Takes the lock when it is free and never waits: 0 taken, else EBUSY (or
// another POSIX error number).
int VkTryEnterCriticalSection(VkLockStruct* lock);

int VkThreadCondInit(VkConditionVariable* cond);
int VkThreadCondSignal(VkConditionVariable* cond);
// Waits on `cond`, releasing `lock` (held by the caller) meanwhile.  `sec` 0
// waits without limit; otherwise until the wall-clock second of the call plus
// `sec` (whole seconds, so up to a second less than `sec`).  The POSIX result:
// 0, or ETIMEDOUT.
int VkThreadTimedCondWait(VkConditionVariable* cond, VkLockStruct* lock, unsigned int sec);

// Kept for the callers that still name them; they do nothing.
int VkStdInitAuxThread();
int VkStdAuxThreadRemoveWait(VkThreadHandle handle);
