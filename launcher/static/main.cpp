// tavo-static PROGRAM ARGV0 [ARG...]: loads PROGRAM (and its ELF
// interpreter) into this process, rewrites the initial stack into the one
// the kernel would have given PROGRAM with ARGV0 ARG... and jumps to it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/LauncherExec.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/ForkHandlers.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "interpose/exec/ExecEnvironment.h"
#include "interpose/exec/StoreRedirectedFiles.h"
#include "interpose/exec/UriArguments.h"
#include "launcher/ImageLoader.h"
#include "launcher/ImageRegistry.h"
#include "launcher/Interception.h"
#include "launcher/ProgramStart.h"
#include "launcher/SyscallSites.h"
#include "launcher/TrapContext.h"
#include "libc/PointerProbe.h"
#include "upload/WriteCache.h"

// The core asks this to tell the launcher's build from preload's.
int InStaticLauncher = 1;

namespace {

LoadedImage* LoadFile(const char* path, bool isInterpreter) {
  ImageFileView view = OpenImageFile(path, !isInterpreter);
  auto* image = new LoadedImage(path, isInterpreter, kDefaultBias, view);  // never freed
  LoadImage(*image);
  return image;
}

// What /proc/self/exe names for the program: an absolute path, as the
// kernel gives it; a cloud location "s3://b/f" in its path form "/s3:/b/f".
const char* SelfExePath(const char* path) {
  std::string text;
  const char* scheme = strstr(path, "://");
  if (scheme && scheme != path) {
    text = "/" + std::string(path, size_t(scheme - path)) + ":/" + (scheme + 3);
  } else if (char* resolved = realpath(path, nullptr)) {
    text = resolved;
    free(resolved);
  } else {
    text = path;
  }
  return strdup(text.c_str());  // for the process's life
}

bool ShouldScan(const LoadedImage& image) {
  const InterceptionSettings& settings = GetInterceptionSettings();
  return settings.compareMode || !settings.lazyPatching || image.isGo;
}

void ScanWholeImage(LoadedImage& image) {
  ScanAndPatchRange(image, image.bias, image.highestSectionEnd);
  SaveImagePatchRecords(image);
}

void FinishImage(LoadedImage& image) {
  ApplySegmentProtections(image, GetInterceptionSettings().lazyPatching);
  ReleaseImageFile(image);
  RegisterImageWithDebugger(image);
}

}  // namespace

int main(int argc, char** argv) {
  char** envp = argv + argc + 1;
  if (IsBannerRequest(argc, argv)) {
    printf("%s\n", kLauncherBanner);
    exit(0);
  }
  char* programPath = strdup(argv[1]);  // AT_EXECFN points here for the program's life
  SetLauncherProgramPath(SelfExePath(programPath));
  CloudLogPrintf(LOG_DEBUG, "voracor %s will devour command %s", argv[0], programPath);

  // The core serves the program's files, the program file among them.
  InstallStoreRedirectedFiles();
  GetContextHooks().destroyUploads = &WriteCache::Destroy;
  // The program's arguments follow the launcher's own two, in place: the
  // URI rewrite changes them before the program sees them.
  CaptureProgramArguments(argc, argv);
  GetContextHooks().rewriteUriArguments = &RewriteUriArguments;
  GetContextHooks().applyViewModeFormats = &ApplyViewModeFormats;
  ConstructGlobalAlternateFS();
  // The program's fork is the launcher's: the child must find the
  // context's tables unlocked and its cloud back ends rebuilt, not left to
  // the parent's threads. After the environment map's handlers, as in
  // preload: a child handler of the context's reads the map.
  (void)GetEnvMap();
  RegisterAlternateFSForkHandlers();
  tavo::RegisterMmapForkHandlers();
  // A program file on a cloud path is read through mapped pages that
  // fault into the handler.
  EnsureSegvHandlerInstalled();

  LoadedImage* program = LoadFile(programPath, false);
  LoadedImage* interpreter = nullptr;
  if (!program->interpreterPath.empty()) {
    interpreter = LoadFile(strdup(program->interpreterPath.c_str()), true);
    program->interpreter = interpreter;
  }

  char** env = envp;
  while (*env) ++env;
  auto* auxv = reinterpret_cast<Elf64_auxv_t*>(env + 1);
  RewriteAuxv(auxv, *program, programPath);

  InterceptionSettings& settings = GetInterceptionSettings();
  int udisp = ParsePatchMode(GetEnv("TAVO_UDISP"), 3, &settings.compareMode);
  int seccomp = ParsePatchMode(GetEnv("TAVO_SECCOMP"), interpreter ? 0 : 3, &settings.compareMode);
  SelectInterceptionMode(udisp, seccomp);
  InitSyscallDecoder();

  if (interpreter && ShouldScan(*interpreter)) ScanWholeImage(*interpreter);
  LoadReservedRanges();
  if (ShouldScan(*program)) ScanWholeImage(*program);
  if (interpreter) FinishImage(*interpreter);
  FinishImage(*program);

  UnsetPreloadVariable();
  EnsureSegvHandlerInstalled();
  InstallFsSwitchingSegvEntry();
  void* stack = EnterProgram(argc, argv, auxv);

  const LoadedImage& first = interpreter ? *interpreter : *program;
  JumpToProgram(first.header.e_entry + first.bias, stack);
}
