// The process-wide state that every tracer thread of this process shares:
// the recursive TracerEventLock around the stops and events that change
// the set of tracees, the TracerEventCounter that counts handled events,
// and the ThreadGroupTable that counts the live tasks of each traced
// process. Both locks are held across fork by the wait emulation's fork
// handlers and start free in the child; the table is copied with the
// process. Any thread may call these; none of them allocates but the table.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "interpose/ptrace/RecursiveMutex.h"

class PTraceDispatcher;

RecursiveMutex& TracerEventLock();
RecursiveMutex& ThreadGroupLock();

// Incremented and broadcast for every event a tracer has handled.
class TracerEventCounter {
 public:
  static void Broadcast();
  [[nodiscard]] static uint64_t Value();
};

// Task id -> value: a positive value is the leader of a thread; 0 or less
// belongs to a process, whose live tasks number minus the value. An absent
// task reads 0. Every access is made under ThreadGroupLock.
class ThreadGroupTable {
 public:
  [[nodiscard]] static int32_t Lookup(int32_t task);
  static void Set(int32_t task, int32_t value);
  // Adds delta to the task's value (an absent task counts from 0).
  static void Add(int32_t task, int32_t delta);
  // The tasks entered as threads of pid, in ascending order.
  [[nodiscard]] static std::vector<int32_t> ThreadsOf(int32_t pid);
  // Live tasks of the process that task belongs to.
  [[nodiscard]] static int32_t LiveTaskCount(int32_t task);
  // For a process with live tasks: drops the registrations of it and of
  // its threads and sets its value to 0. Otherwise nothing.
  static void ReleaseProcess(int32_t pid, PTraceDispatcher* dispatcher);
  static void ClearForTest();
};
