// SpawnFileActions: the file actions of a posix_spawn call, made to hand
// the started program the cloud files they name. The C library carries
// the actions out in the child with raw system calls that never reach
// this library: a copy of a cloud descriptor (adddup2) would give the
// program a bare placeholder that names no file, and an open of a cloud
// path (addopen) would fail, or create a local file for a name relative
// to a cloud working directory. So, around the spawn:
//   - Prepare opens each cloud path an addopen names, in this process, and
//     turns the action into a copy of that descriptor;
//   - the numbers that end up in the program as copies of cloud
//     descriptors of ours under other numbers go to the program in its
//     environment (SpawnDescriptorMap, EnvironmentEntry), so that its
//     first use of such a number finds the record of the descriptor it
//     was copied from;
//   - a cloud descriptor that is copied while it closes on exec is
//     exported all the same (KeepForExport before the export, and
//     AfterExport after it, which also closes our opens on exec);
//   - Finish closes what Prepare opened (as the started program's files
//     once it started) and puts back the close-on-exec marks the export's
//     moves dropped.
// Reading the actions relies on the C library's layout of them, checked
// once against actions built through its own calls; when it does not
// match, or an action is of a kind not known here, the caller's actions
// go to the C library untouched, as without this step. One spawn, one
// thread.
#pragma once

#include <spawn.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class AlternateFS;

class SpawnFileActions {
 public:
  SpawnFileActions(AlternateFS* context, const posix_spawn_file_actions_t* actions);
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // 0, or the error number of an addopen of a cloud path that failed here
  // (the spawn then fails with it, as the C library's would).
  [[nodiscard]] int Prepare();
  void KeepForExport();
  void AfterExport();
  void Finish(bool started);

  // For a traced static program, which cannot adopt our records: actions
  // that first copy each {ours, number} of copies onto its number and
  // change into cwd (when given), then run these actions as they stand,
  // which may copy those numbers on. 0, or the error of building them.
  // When the C library's layout is not understood, the actions stay as
  // they are (the program keeps its placeholders).
  [[nodiscard]] int RunFirst(const std::vector<std::pair<int, int>>& copies, const std::string& cwd);
  // Whether RunFirst can change the actions: there are none yet, or the
  // C library's layout of them is understood.
  [[nodiscard]] bool CanRunFirst() const;

  // The actions to hand the C library: the caller's own unless Prepare
  // rebuilt them.
  [[nodiscard]] const posix_spawn_file_actions_t* Actions() const;
  // "__TAVO_SPAWN_FDS__=..." for the program's environment; empty when no
  // number is a copy of a cloud descriptor under another number.
  [[nodiscard]] const std::string& EnvironmentEntry() const { return entry_; }

 private:
  // Opens path for an addopen onto fd when it is a cloud path; our
  // descriptor, or -1 (local path: the child opens it), or -2 with
  // *error set.
  int OpenCloudPath(const char* path, int flags, mode_t mode, int* error);
  // A number above every descriptor the actions name, for our opens.
  [[nodiscard]] int FreeNumberAbove() const;

  AlternateFS* context_;
  const posix_spawn_file_actions_t* original_;
  posix_spawn_file_actions_t rebuilt_{};
  bool useRebuilt_ = false;
  int highestNamed_ = 2;
  std::vector<int> opened_;         // our descriptors for the cloud opens
  std::vector<int> closedOnExec_;   // copied sources that close on exec
  std::string entry_;
};
