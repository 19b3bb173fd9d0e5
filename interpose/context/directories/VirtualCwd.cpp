/*
 * Decides whether a chdir target is a cloud directory, the virtual root or a local path, and
 * publishes the result as a new CwdState. Chdir picks one target text from the path, the old state
 * and the router, has the host translate it, checks it with stat and builds the three stored
 * forms. Changers hold changeMutex_ from reading the old state until Publish, which takes mutex_
 * just for the pointer swap. ENODEV from Chdir sends the caller to the real chdir and then to
 * RefreshCwd.
 */
#include "interpose/context/directories/VirtualCwd.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace {

void StripTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// Unlike StripTrailingSlashes this leaves a lone "/" alone and removes at most one slash.
void StripOneSlash(std::string& text) {
  if (text.size() > 1 && text.back() == '/') text.pop_back();
}

// path == prefix + "/" + rest: the rest, else null.
const char* RestAfter(const std::string& path, const std::string& prefix) {
  if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
      path[prefix.size()] != '/')
    return nullptr;
  return path.c_str() + prefix.size() + 1;
}

bool ProgramIsBash() {
  return program_invocation_short_name &&
         std::string(program_invocation_short_name) == "bash";
}

}  // namespace

std::string RootedCloudForm(const std::string& routerText, bool cloudSwitch,
                            const std::string& cloudRoot) {
  size_t schemeEnd = routerText.find("://");
  if (!cloudSwitch || cloudRoot.empty() || schemeEnd == std::string::npos || schemeEnd == 0)
    return {};
  std::string rooted = "/" + cloudRoot + "/" + routerText.substr(0, schemeEnd);
  if (schemeEnd + 3 < routerText.size()) rooted += "/" + routerText.substr(schemeEnd + 3);
  return rooted;
}

std::string CwdForStartedPrograms(const CwdState& state, bool cloudSwitch,
                                  const std::string& cloudRoot) {
  if (!state.shownCwd.empty() && state.shownCwd[0] == '/') return state.shownCwd;
  std::string rooted = RootedCloudForm(state.cloudCwd, cloudSwitch, cloudRoot);
  return rooted.empty() ? state.cloudCwd : rooted;
}

VirtualCwd::VirtualCwd(RoutingHost& host) : host_(host) {
  CwdState start;
  bool ok;
  start.localCwd = LocalNow(&ok);
  // The start-up folder counts as entered by an absolute name, so a later fchdir back to it is no
  // relative step.
  anchor_ = start.localCwd;
  state_ = std::make_shared<const CwdState>(std::move(start));
}

std::shared_ptr<const CwdState> VirtualCwd::Snapshot() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_;
}

CloudCwdSource VirtualCwd::RouterSource() const {
  CloudCwdSource source;
  // The source keeps a plain pointer to this object, so it must not be read after the object is
  // gone. Each callback takes its own snapshot, so two reads may see different states.
  source.owner = this;
  source.read = [](const void* owner) {
    return static_cast<const VirtualCwd*>(owner)->Snapshot()->cloudCwd;
  };
  source.bareSchemeIsName = [](const void* owner) {
    return static_cast<const VirtualCwd*>(owner)->Snapshot()->enteredByRelativeStep;
  };
  return source;
}

// Callers hold changeMutex_. The new state is built before mutex_ is taken, so readers never wait
// for the copy.
void VirtualCwd::Publish(CwdState next) {
  auto published = std::make_shared<const CwdState>(std::move(next));
  std::lock_guard<std::mutex> hold(mutex_);
  state_ = std::move(published);
}

void VirtualCwd::ResetLocksInChild() {
  // Only the forking thread runs in the child: a mutex another thread held
  // is rebuilt in place, never unlocked or destroyed.
  new (&mutex_) std::mutex();
  new (&changeMutex_) std::mutex();
}

std::string VirtualCwd::LocalNow(bool* ok) {
  std::string cwd;
  *ok = host_.RealGetcwd(&cwd);
  if (!*ok) return {};
  StripTrailingSlashes(cwd);
  return cwd;
}

bool VirtualCwd::IsCloud(ClientFS* fs) {
  // A null file system counts as not cloud, so a path that no back end claims goes the local way.
  return fs && fs != host_.Router().GetLocalClientFS();
}

bool VirtualCwd::AtOrAboveRoot(const CwdState& state) {
  if (!state.cloudCwd.empty()) return false;
  return host_.IsAboveCloudRoot(state.localCwd) || host_.IsCloudRootPath(state.localCwd);
}

void VirtualCwd::RefreshCwd(bool relativeStep) {
  std::lock_guard<std::mutex> change(changeMutex_);
  CwdState next;
  bool ok;
  next.localCwd = LocalNow(&ok);
  next.atOrAboveRoot = AtOrAboveRoot(next);
  if (!relativeStep) anchor_ = next.localCwd;
  // With the anchor "/w", a relative chdir to "a" sets the flag for "/w/a"; an fchdir back to "/w"
  // clears it, since the anchor did not move.
  next.enteredByRelativeStep = relativeStep && next.localCwd != anchor_;
  Publish(std::move(next));
}

void VirtualCwd::Replace(const CwdState& state) {
  std::lock_guard<std::mutex> change(changeMutex_);
  Publish(state);
}

void VirtualCwd::RecomputeAtOrAboveRoot() {
  std::lock_guard<std::mutex> change(changeMutex_);
  CwdState next = *Snapshot();
  next.atOrAboveRoot = AtOrAboveRoot(next);
  Publish(std::move(next));
}

bool VirtualCwd::Chdir(const char* pathText, bool fromDescriptor, bool refresh) {
  if (!pathText) {
    errno = EFAULT;
    return false;
  }
  // Held through the router calls and the stat below, so a slow back end delays other changers but
  // not readers of Snapshot.
  std::lock_guard<std::mutex> change(changeMutex_);
  const CwdState old = *Snapshot();
  const RoutingSettings settings = host_.Settings();
  SelectClientFS& router = host_.Router();
  const int selMode = std::min(settings.uriMode, 2);
  const std::string path = pathText;
  auto cloudRest = [&](const char* rest, int level) {
    return rest && IsCloud(router.Select(rest, level, false).fs);
  };

  // A cloud path that a program glued to its idea of the working
  // directory ("/home/u/s3://b" from a shell that joined it).
  std::string target;
  bool joined = false;
  if (!fromDescriptor && !ProgramIsBash() && settings.uriMode != 0) {
    std::string local = old.localCwd;
    // An inherited directory is matched against the kernel's present answer; if that cannot be
    // read, the stored text is used.
    if (local.empty() || refresh) {
      bool ok;
      std::string now = LocalNow(&ok);
      if (ok) local = now;
    }
    const char* rest = RestAfter(path, local);
    if (cloudRest(rest, settings.uriMode)) {
      target = rest;
    } else if (!old.cloudCwd.empty() && local.size() > old.shownCwd.size()) {
      size_t d = local.size() - old.shownCwd.size();
      rest = RestAfter(path, local.substr(0, d - 1));
      if (cloudRest(rest, settings.uriMode)) target = rest;
    }
    if (target.empty() && !old.shownCwd.empty()) {
      rest = RestAfter(path, old.shownCwd);
      if (cloudRest(rest, selMode)) target = rest;
    }
  }

  if (target.empty()) {
    if (path[0] != '/') {
      int level = fromDescriptor ? 1 : selMode;
      if (IsCloud(router.Select(path.c_str(), level, fromDescriptor ? false : settings.cloud).fs)) {
        target = path;
      } else if (!old.shownCwd.empty()) {
        // Relative names continue from the virtual directory, not from the kernel's: "d" under
        // "/tavo/s3/b" becomes "/tavo/s3/b/d". The joined flag makes localCwd grow by the same
        // step below.
        target = old.shownCwd + "/" + path;
        joined = true;
      } else {
        std::string cwd;
        if (!host_.RealGetcwd(&cwd)) return false;
        target = cwd + "/" + path;
      }
    } else {
      target = path;
      if (settings.uriMode >= kUriAny && !fromDescriptor) {
        Selection s = router.Select(target.c_str(), settings.uriMode, settings.cloud);
        if (IsCloud(s.fs) && s.rest) {
          // Drop what stands before "/scheme://" (the slash stays).
          size_t at = static_cast<size_t>(s.rest - target.c_str());
          size_t slashes = 0;
          while (at > 0 && target[at - 1] == '/' && slashes < 3) --at, ++slashes;
          if (slashes >= 1 && at > 0 && target[at - 1] == ':') {
            size_t slash = target.rfind('/', at - 1);
            if (slash != std::string::npos && slash > 0) target.erase(0, slash);
          }
        }
      }
    }
  }

  ClientFS* fs = nullptr;
  std::string routerText =
      fromDescriptor ? host_.SelectForOp(target.c_str(), 1, kUriStrict, false, &fs)
                     : host_.SelectForOp(target.c_str(), 1, selMode, settings.cloud, &fs);

  if (!IsCloud(fs) || routerText.empty()) {
    if (!routerText.empty() && host_.IsCloudRootPath(routerText)) {
      StripOneSlash(routerText);
      // The virtual root is accepted without a stat. Both cloudCwd and shownCwd hold it, so
      // relative names are joined to it from now on.
      CwdState next;
      next.shownCwd = routerText;
      next.cloudCwd = routerText;
      next.localCwd = path;
      Publish(std::move(next));
      return true;
    }
    // The shown and cloud forms are carried over, so the virtual directory stays in force if the
    // caller's real chdir fails; RefreshCwd ends it after a success.
    CwdState next = old;
    next.localCwd = target;
    next.atOrAboveRoot = AtOrAboveRoot(next);
    Publish(std::move(next));
    // Set last, because the calls above may change errno and the caller tells the local case by
    // this value.
    errno = ENODEV;
    return false;
  }

  struct stat st;
  if (host_.Aggregate().stat(routerText.c_str(), &st, true, nullptr) != 0) {
    // The current cloud directory with another cloud path glued behind it
    // that does not exist: a loop of joins, not a missing directory.
    if (!old.cloudCwd.empty() && cloudRest(RestAfter(routerText, old.cloudCwd), kUriStrict))
      errno = ELOOP;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }

  StripOneSlash(routerText);
  std::string shown;
  // Keeps the program's own spelling up to rest and takes the remainder from the translated text.
  // If the written path selects another back end than the translated one, the rooted form is
  // shown, or the router form when there is none.
  Selection asWritten = router.Select(target.c_str(), selMode, settings.cloud);
  if (asWritten.fs == fs && asWritten.rest) {
    shown = target.substr(0, static_cast<size_t>(asWritten.rest - target.c_str())) +
            router.Select(routerText.c_str(), 1, false).rest;
  } else {
    shown = RootedCloudForm(routerText, settings.cloud, settings.cloudRoot);
    if (shown.empty()) shown = routerText;
  }

  CwdState next;
  next.shownCwd = shown;
  next.cloudCwd = routerText;
  if (joined) {
    std::string local = old.localCwd;
    if (local.empty()) {
      local = !next.cloudCwd.empty() && next.cloudCwd.back() == '/' ? next.cloudCwd + path : "";
    } else {
      if (local.back() != '/') local.push_back('/');
      local += path;
    }
    next.localCwd = local.empty() ? local : router.ResolveBucketRoot(local.c_str(), 1, false);
  } else {
    // This is the text as given, not the kernel's directory; the search for glued paths in the
    // next Chdir compares against it.
    next.localCwd = path;
  }
  StripTrailingSlashes(next.localCwd);
  Publish(std::move(next));
  return true;
}

int VirtualCwd::ApplyInheritedCwd(const char* text) {
  if (!text) return 0;
  // A text that Chdir refuses returns 0 without trying the kernel's directory.
  if (*text) return Chdir(text, false, true) ? 1 : 0;
  std::string cwd;
  if (host_.Settings().cloudRootOverMode != 0 && host_.RealGetcwd(&cwd) &&
      host_.TranslatesAsCloud(cwd) && Chdir(cwd.c_str(), false, true))
    return 1;
  // Also replaces the localCwd that a refused Chdir may have published. It takes changeMutex_
  // itself, so it must run after Chdir has returned.
  RefreshCwd();
  return 0;
}
