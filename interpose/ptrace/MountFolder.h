// The folder of this process's pass-through mount. The first SetMountAt of
// a process fixes it for good (a fork child inherits it); a later request
// for another folder is ignored, with diagnostic lines on standard error
// unless it was built from the template while a dispatcher is current.
// Any thread may read it; SetMountAt takes the folder's own mutex.
#pragma once

#include <string>

// The mount folder, without a final "/"; empty until set.
[[nodiscard]] std::string MountFolderPath();

// Sets the folder once: "<uid>" and "<pid>" are replaced by the ids, the
// text made canonical (last component unresolved) and one final "/"
// dropped. tag names the caller in the diagnostics.
void SetMountAt(const std::string& text, int tag);

// The folder text for the "staticpath" option's value and TMPDIR (null:
// unset): a value of two or more components is the folder ("/+" at its
// end asks for the template below it); one component, or no usable value
// (then TMPDIR, else "/tmp/"), gets "mount_qk_U_<uid>/mount_P_<pid>".
[[nodiscard]] std::string MountFolderText(const std::string& staticPath, const char* tmpdir);

// Whether a dispatcher is current in this thread's view; SetMountAt's
// silent case. Until the dispatcher tracks a current one, false.
void SetDispatcherCurrentForTest(bool current);
// Empties the folder and forgets the remembered ids (tests).
void ResetMountFolderForTest();
