// Extended attributes. The C library answers local paths and descriptors
// that are not ours; cloud and rewritten paths, failures other than "no
// such attribute" and our own descriptors go to the context's attribute
// back ends. errno is saved before the local attempt and put back before
// the back end runs, so the program sees the back end's own error. The
// mount roots answer "user.lv.local_path" themselves.
#include <sys/types.h>

#include "interpose/bodies/attributes/AttributeBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) try {
  return GetxattrBody(ServingContext(), path, name, value, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) try {
  return LgetxattrBody(ServingContext(), path, name, value, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) try {
  return FgetxattrBody(ServingContext(), fd, name, value, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t listxattr(const char* path, char* list, size_t size) try {
  return ListxattrBody(ServingContext(), path, list, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) try {
  return LlistxattrBody(ServingContext(), path, list, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t flistxattr(int fd, char* list, size_t size) try {
  return FlistxattrBody(ServingContext(), fd, list, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int removexattr(const char* path, const char* name) try {
  return RemovexattrBody(ServingContext(), path, name);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int lremovexattr(const char* path, const char* name) try {
  return LremovexattrBody(ServingContext(), path, name);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fremovexattr(int fd, const char* name) try {
  return FremovexattrBody(ServingContext(), fd, name);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int setxattr(const char* path, const char* name, const void* value, size_t size,
                         int flags) try {
  return SetxattrBody(GetAlternateFS(), path, name, value, size, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                          int flags) try {
  return LsetxattrBody(GetAlternateFS(), path, name, value, size, flags);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) try {
  return FsetxattrBody(ServingContext(), fd, name, value, size, flags);
} TAVO_EXPORT_BOUNDARY(-1)
