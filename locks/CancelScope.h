// Thread cancellation inside the lock manager.
//
// A program thread can be cancelled at any cancellation point, and inside
// the manager many calls are ones: the lock file's open and close, a log
// line's write, all made under a stripe and between the steps of a grant.
// An unwinding from there would leave a half-made grant behind, and one
// from a destructor (the closing of a wait's duplicate) ends the process.
// So the manager's entry points defer cancels, and a cancel acts only in
// the waits where the kernel's own would: a blocking record lock
// (F_SETLKW and F_OFD_SETLKW). flock(2) is never a cancellation point, so a
// cancelled flock waits for its grant, as on a local file, and the cancel
// acts at the program's next cancellation point.
#pragma once

#include <pthread.h>



// Defers cancels for the scope of one manager call, keeping what the
// program had chosen for the waits.
class CancelsDeferred {
 public:
  CancelsDeferred() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &restore_);
    if (depth_++ == 0) programState_ = restore_;
  }
  ~CancelsDeferred() {
    --depth_;
    pthread_setcancelstate(restore_, nullptr);
  }
  CancelsDeferred(const CancelsDeferred&) = delete;
  CancelsDeferred& operator=(const CancelsDeferred&) = delete;

  // The program's own choice, inside an entry.
  static int ProgramState() { return programState_; }

 private:
  static inline thread_local int depth_ [[gnu::tls_model("initial-exec")]] = 0;
  static inline thread_local int programState_ [[gnu::tls_model("initial-exec")]] =
      PTHREAD_CANCEL_ENABLE;
  int restore_ = PTHREAD_CANCEL_ENABLE;
};

// Lets a cancel act for the scope of a record lock's wait, as far as the
// program allows it.
class CancelsInWait {
 public:
  CancelsInWait() { pthread_setcancelstate(CancelsDeferred::ProgramState(), &restore_); }
  ~CancelsInWait() { pthread_setcancelstate(restore_, nullptr); }
  CancelsInWait(const CancelsInWait&) = delete;
  CancelsInWait& operator=(const CancelsInWait&) = delete;

 private:
  int restore_ = PTHREAD_CANCEL_DISABLE;
};

// Runs its undo step when the scope is left without `Keep` (a cancel
// unwinding out of a wait).
template <typename Undo>
class UndoUnlessKept {
 public:
  explicit UndoUnlessKept(Undo undo) : undo_(undo) {}
  ~UndoUnlessKept() {
    if (!kept_) undo_();
  }
  void Keep() { kept_ = true; }
  UndoUnlessKept(const UndoUnlessKept&) = delete;
  UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;

 private:
  Undo undo_;
  bool kept_ = false;
};


