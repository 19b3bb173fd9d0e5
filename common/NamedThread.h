// Starting a named background thread: every signal but SIGSEGV is blocked
// while it is created (it inherits that mask; the creator's own mask is
// restored), and the thread names itself before running `body`. Names
// longer than 15 characters are refused by the kernel and left as they
// were. Throws what std::thread throws when no thread can be created.
#pragma once

#include <functional>
#include <string>
#include <thread>

[[nodiscard]] std::thread StartNamedThread(const std::string& name, std::function<void()> body);
