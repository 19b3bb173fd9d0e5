#include "launcher/ProgramStart.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "launcher/ImageLoader.h"

bool IsBannerRequest(int argc, char** argv) {
  if (argc < 3) return true;
  for (const char* option : {"--version", "-v", "--help", "-h", "-?"}) {
    if (strcmp(argv[1], option) == 0) return true;
  }
  return false;
}

int ParsePatchMode(const char* value, int unsetMode, bool* compare) {
  if (!value) return unsetMode;
  if (strcmp(value, "1") == 0) return 1;
  if (strcmp(value, "crash") == 0) return 2;
  if (strcmp(value, "compare") == 0) {
    *compare = true;
    return 1;
  }
  if (strcmp(value, "0") == 0) return 0;
  fprintf(stderr, "TAVO: Unknown PatchMode %s\n", value);
  exit(1);
}

void RewriteAuxv(Elf64_auxv_t* auxv, const LoadedImage& program, const char* programPath) {
  bool sawBase = false;
  for (Elf64_auxv_t* entry = auxv; entry->a_type != AT_NULL; ++entry) {
    uint64_t& value = entry->a_un.a_val;
    switch (entry->a_type) {
      case AT_PHDR:
        value = program.programHeadersInMemory;
        break;
      case AT_PHENT:
        value = program.header.e_phentsize;
        break;
      case AT_PHNUM:
        value = program.header.e_phnum;
        break;
      case AT_ENTRY:
        value = program.header.e_entry + program.bias;
        break;
      case AT_BASE:
        if (program.interpreter) value = program.interpreter->bias;
        sawBase = true;
        break;
      case AT_EXECFN:
        value = reinterpret_cast<uint64_t>(programPath);
        break;
      default:
        break;
    }
  }
  if (!sawBase) {
    fputs("TAVO: No AT_BASE found, unsupported kernel version?", stderr);
    exit(1);
  }
}

namespace {

// The count, the arguments and their NULL, the variables and theirs, laid
// out again so that they end right below the auxiliary vector, as the
// kernel lays them out: the slots the launcher's own arguments and the
// dropped variables left free go below the new start.
void* PackAgainstAuxv(char** countSlot, size_t args, size_t variables, Elf64_auxv_t* auxv) {
  std::vector<char*> words(countSlot, countSlot + 1 + args + 1);
  char** env = countSlot + 1 + args + 1;
  words.insert(words.end(), env, env + variables);
  words.push_back(nullptr);
  char** top = reinterpret_cast<char**>(auxv);
  if (reinterpret_cast<uintptr_t>(top - words.size()) % 16 != 0) {
    // The program's entry expects its count 16-byte aligned: the vector
    // moves one slot down, into the room below it.
    size_t entries = 0;
    while (auxv[entries].a_type != AT_NULL) ++entries;
    memmove(top - 1, top, (entries + 1) * sizeof(Elf64_auxv_t));
    --top;
  }
  char** start = top - words.size();
  memmove(start, words.data(), words.size() * sizeof(char*));
  return start;
}

}  // namespace

void* EnterProgram(int argc, char** argv, Elf64_auxv_t* auxv, EnvMap& map) {
  char** initialEnv = argv + argc + 1;
  char* strings = argv[0];
  char* launcherEnd = argv[1] + strlen(argv[1]) + 1;
  size_t shift = static_cast<size_t>(launcherEnd - strings);
  char* last = argv[argc - 1];
  char* argsEnd = last + strlen(last) + 1;
  // The program's strings move down over the launcher's two, so that they
  // stay contiguous; the bytes freed at the end read as zero.
  memmove(strings, argv[2], static_cast<size_t>(argsEnd - argv[2]));
  memset(argsEnd - shift, 0, shift);
  for (int i = 0; i <= argc - 3; ++i) argv[i] = argv[i + 2] - shift;

  program_invocation_name = argv[0];
  const char* slash = strrchr(argv[0], '/');
  program_invocation_short_name = slash ? const_cast<char*>(slash + 1) : argv[0];

  argv[argc - 2] = nullptr;
  reinterpret_cast<long*>(argv)[-1] = argc - 2;
  size_t variables =
      map.WriteToInitialStack(argv + argc - 1, initialEnv, reinterpret_cast<char**>(auxv));
  return PackAgainstAuxv(argv - 1, static_cast<size_t>(argc - 2), variables, auxv);
}
