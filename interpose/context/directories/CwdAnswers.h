// The answers of getcwd, getwd, get_current_dir_name and __getcwd_chk while
// a virtual working directory is in force: the shown directory copied into
// the caller's buffer or into a block of the C library's malloc (which the
// program releases with free), with the C library's size errors. The
// interposer bodies try the real call first and probe the caller's buffer
// (EFAULT) before they ask these. errno is set only on failure; no locks.
#pragma once

#include <cstddef>
#include <string>

// getcwd (buf, size). A null buf: a size not 0 and not above the text's
// length gives ERANGE, otherwise a block of size bytes (text length plus
// one for size 0). A caller's buffer: a text as long as size or longer
// gives ERANGE. Empty text: null, errno left as the caller set it.
[[nodiscard]] char* AnswerGetcwd(const std::string& shown, char* buf, size_t size);
// getwd (buf of PATH_MAX bytes): ENAMETOOLONG from 4096 bytes on.
[[nodiscard]] char* AnswerGetwd(const std::string& shown, char* buf);
// get_current_dir_name: a malloc'ed copy.
[[nodiscard]] char* AnswerCurrentDirName(const std::string& shown);
// __getcwd_chk (buf, size, buflen): a text of buflen bytes or more ends
// the process (the fortify check failed: the caller's buffer is smaller
// than it claimed); ENAMETOOLONG when it does not fit size.
[[nodiscard]] char* AnswerGetcwdChk(const std::string& shown, char* buf, size_t size,
                                    size_t buflen);
