// The types in the signatures of the exported C functions, for the tables
// generated from exports.list. The libattr types are used by pointer only.
#pragma once

#include <dirent.h>
#include <fts.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <utime.h>
#include <wchar.h>

struct attrlist_cursor;
struct attr_multiop;
struct error_context;
