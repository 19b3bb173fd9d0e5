/*
 * Rewrites one working text, w_, until a left-to-right scan finds nothing more to change, then
 * joins it to the back end's prefix. Run alternates two stages: ResolvePrefix decides whether the
 * text is local or in a bucket, and ScanStep goes through its components, collapsing dots and
 * following links. An edit is reported as kChanged and its position kept by Changed, so the next
 * scan resumes there, or at the front when resolve_ is set. In a bucket, w_ starts with r_ bytes
 * of bucket text and p_ holds the matching URI prefix, so the three must change together.
 */
#include "clientfs/PathWalk.h"

#include <errno.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "clientfs/ClientFS.h"
#include "clientfs/SelectClientFSImpl.h"

namespace {

constexpr int kMaxLinkDepth = 40;  // hard links that lead to links, within one component
// A link in a directory component is always followed, whatever its kind.
constexpr int kFollowAll = 15;

// A text whose first "/" after its first character is preceded by ":".
bool IsUriText(const std::string& text) {
  size_t slash = text.size() > 1 ? text.find('/', 1) : std::string::npos;
  return slash != std::string::npos && text[slash - 1] == ':';
}

// "name" or "./name" (a trailing "/" allowed).
bool IsSingleComponent(std::string text) {
  if (text.compare(0, 2, "./") == 0) text.erase(0, 2);
  if (!text.empty() && text.back() == '/') text.pop_back();
  return !text.empty() && text.find('/') == std::string::npos;
}

// Only "." and "/", with a "/.." and no "...".
bool OnlyParentSteps(const std::string& rest) {
  // "/../.." passes; "/../b" fails on the "b", and "/./" for want of a "/..".
  return rest.find_first_not_of("./") == std::string::npos &&
         rest.find("/..") != std::string::npos && rest.find("...") == std::string::npos;
}

}  // namespace

PathWalk::PathWalk(SelectClientFSImpl& router, int flags, int level, bool rootPaths)
    : router_(router),
      table_(router.RootForms()),
      mount_(GetMountPrefixes()),
      flags_(flags),
      level_(level),
      rootPaths_(rootPaths) {}

// `at` must not lie beyond the first edited byte, or the next scan would skip new text.
void PathWalk::Changed(size_t at) {
  changeAt_ = at;
  mountPending_ = true;
}

// Leaves w_ alone: a caller coming from a bucket must itself drop the bucket text, which r_ no
// longer marks.
void PathWalk::ToLocal() {
  fs_ = router_.GetLocalClientFS();
  cloud_ = false;
  p_.clear();
  r_ = 0;
}

// The key is the whole path, not just the link, so one link may be passed again with a different
// rest. With a -> b and b -> a, /a/x becomes /b/x, then /a/x again, and the second insert fails.
bool PathWalk::Visit() {
  if (visited_.insert(p_ + w_).second) return true;
  errno = ELOOP;
  return false;
}

std::string PathWalk::Finish(std::string result, ClientFS** fs) {
  if (fs) {
    // The finished text is matched afresh, so a result under a routed root gets that root's back
    // end; the back end the walk ended on is the fallback.
    auto match = router_.MatchPath(result.c_str(), level_, rootPaths_);
    *fs = match ? match->fs : (fs_ ? fs_ : router_.GetLocalClientFS());
  }
  return result;
}

std::string PathWalk::Run(const char* path, ClientFS** fs, int* resultFlags) {
  if (resultFlags) *resultFlags = 0;
  if (fs) *fs = nullptr;
  if (!path || !*path) {
    errno = ENOENT;  // as the C library answers for an empty path
    return {};
  }
  arg_ = path;
  w_ = path;
  size_t d = 0;
  while (true) {
    // The mount-prefix rewrite applies to what links and rewrites produced,
    // not to the argument itself, and once per change.
    if (mount_.mountPoint && fs_ && !cloud_ && mountPending_) {
      mountPending_ = false;
      const std::string& point = *mount_.mountPoint;
      // The prefix must end at a component border: "/mnt" matches "/mnt/x" but not "/mntx".
      // Without a replacement it is cut off, leaving "/x".
      if (w_.compare(0, point.size(), point) == 0 &&
          (w_.size() == point.size() || w_[point.size()] == '/')) {
        w_.replace(0, point.size(), mount_.replacement ? *mount_.replacement : "");
        resolve_ = true;
      }
    }
    if ((d == 0 || resolve_) && !cloud_) {
      resolve_ = false;
      std::string answer;
      if (ResolvePrefix(&answer)) {
        if (resultFlags) *resultFlags = resultFlags_;
        return Finish(std::move(answer), fs);
      }
      if ((flags_ & kWalkClassify) && cloud_) {
        if (resultFlags) *resultFlags = resultFlags_ | kWalkStopped;
        return Finish(std::string(arg_), fs);
      }
      d = cloud_ ? r_ : 0;
      if (!cloud_) {
        bool changed = false;
        if (!mount_.mountPoint) router_.MakeAbsolute(w_, &changed);
        if (changed) {
          // Charged here because the `continue` skips the budget check at the end of the loop.
          if (--budget_ < 0) {
            errno = ELOOP;
            return {};
          }
          resolve_ = true;
          continue;
        }
        // Leading "./" and "../" steps of a relative text have no named component before them to
        // cancel, so the scan starts behind them.
        while (true) {
          if (w_.compare(d, 2, "./") == 0)
            d += 2;
          else if (w_.compare(d, 3, "../") == 0)
            d += 3;
          else
            break;
        }
      }
    }
    Next next = ScanStep(d);
    if (next == Next::kFail) return {};
    if (next == Next::kDone) {
      if (resultFlags) *resultFlags = resultFlags_;
      return Finish(stopped_, fs);
    }
    if (next == Next::kContinue) break;
    // A chain that keeps changing the path (a link to a longer path through
    // itself, a -> a/b) is a loop too, even though no key repeats.
    if (--budget_ < 0) {
      errno = ELOOP;
      return {};
    }
    d = resolve_ ? 0 : changeAt_;
  }
  if (resultFlags) *resultFlags = resultFlags_;
  // The back end's prefix and the walked rest, made in one buffer.
  const std::string_view walked = cloud_ ? std::string_view(w_).substr(r_) : std::string_view(w_);
  std::string result;
  result.reserve(p_.size() + walked.size());
  result.append(p_).append(walked);
  return Finish(std::move(result), fs);
}

// True means that *answer is final and no scan follows. False means that fs_, cloud_, p_ and r_
// now describe w_ and the scan can start.
bool PathWalk::ResolvePrefix(std::string* answer) {
  BucketSelection sel;
  while (true) {
    sel = router_.SelectWithBucket(w_.c_str(), level_, rootPaths_);
    if (!sel.remote) break;
    std::string_view bucket(sel.rest, sel.bucketEnd - sel.rest);
    size_t slash = bucket.rfind('/');
    std::string_view last = slash == std::string_view::npos ? bucket : bucket.substr(slash + 1);
    // rest and bucketEnd point into w_, so they are turned into offsets before an edit can
    // invalidate them; after an edit the loop selects again.
    size_t restAt = sel.rest - w_.c_str();
    size_t endAt = sel.bucketEnd - w_.c_str();
    if (last == "..") {
      if (w_[0] == '/') {
        // /tavo/s3/.. climbs back to the virtual root.
        size_t schemeSlash = restAt >= 2 ? w_.rfind('/', restAt - 2) : 0;
        // For "/tavo/s3/..", restAt is 9 and schemeSlash 5, so six bytes go and "/tavo" is left to
        // be selected anew.
        w_.erase(schemeSlash, endAt - schemeSlash);
        if (w_.empty()) w_ = "/";
      } else {
        size_t dots = endAt - 2;
        w_.erase(dots, dots + 2 < w_.size() ? 3 : 2);  // s3://.. becomes s3://
      }
      continue;
    }
    if (last == ".") {
      std::string root = sel.prefix.substr(0, sel.prefix.size() - 1);
      if (slash != std::string_view::npos && !root.empty()) root.pop_back();
      *answer = root;
      return true;
    }
    break;
  }

  const VirtualRootNames& names = router_.Names();
  // With two names for the virtual root, the first is answered as the second, keeping a trailing
  // "/"; the second is answered as it stands.
  if (rootPaths_ && !w_.empty() && w_[0] == '/' && !names.names[1].empty()) {
    bool slash = w_.size() > 1 && w_.back() == '/';
    std::string bare = slash ? w_.substr(0, w_.size() - 1) : w_;
    if (bare == "/" + names.names[0]) {
      *answer = "/" + names.names[1] + (slash ? "/" : "");
      resultFlags_ |= kWalkStopped;
      return true;
    }
    if (bare == "/" + names.names[1]) {
      *answer = w_;
      resultFlags_ |= kWalkStopped;
      return true;
    }
  }
  const std::string& root = names.names[1].empty() ? names.names[0] : names.names[1];
  std::string rooted = "/" + root;
  if (!w_.empty() && root.find('/') != std::string::npos && w_.size() < rooted.size() &&
      rooted.compare(0, w_.size(), w_) == 0 && (w_.back() == '/' || rooted[w_.size()] == '/')) {
    *answer = w_;  // a parent of the virtual root, such as /mnt for mnt/tavo
    return true;
  }

  if (sel.remote) {
    size_t endAt = sel.bucketEnd - w_.c_str();
    // Kept from the first resolution only, since later ones work on text that links or ".." have
    // already rewritten.
    if (firstResolution_) s_ = w_.substr(0, endAt);
    firstResolution_ = false;
    fs_ = sel.remote;
    cloud_ = true;
    p_ = std::move(sel.prefix);
    if (endAt == w_.size()) {
      *answer = p_;  // a bucket root resolves to its URI prefix
      return true;
    }
    // From here on the walk works on the bucket text and what follows it.
    const std::string_view bucket = std::string_view(p_).substr(sel.remote->SchemeName().size() + 3);
    // "/tavo/s3/b/k" becomes "b/k" with r_ 1. The view points into p_, not w_, so the replace
    // cannot disturb it.
    w_.replace(0, endAt, bucket);
    r_ = bucket.size();
    return false;
  }
  if (firstResolution_) s_.clear();
  firstResolution_ = false;
  ToLocal();
  return false;
}

PathWalk::Next PathWalk::ScanStep(size_t from) {
  bool examine = true;
  // In a bucket the scan starts behind the "/" after the bucket text, so the bucket name itself is
  // never treated as a component.
  size_t base = cloud_ ? r_ + 1 : 0;
  size_t c = std::max(from, base);
  if (c > w_.size()) return Next::kContinue;
  while (c > base && w_[c - 1] != '/') --c;  // back to a component start
  if (!cloud_ && c == 0 && !w_.empty() && w_[0] == '/') c = 1;
  while (true) {
    size_t e = w_.find('/', c);
    if (e == std::string::npos) return FinalComponent(c, w_.size(), examine);
    Next next = Component(c, e, &examine);
    if (next != Next::kContinue) return next;
    c = e + 1;
  }
}

PathWalk::Next PathWalk::Component(size_t c, size_t e, bool* examine) {
  std::string_view comp(w_.data() + c, e - c);
  if (comp.empty() || comp == ".") {
    w_.erase(c, comp.empty() ? 1 : 2);
    size_t at = c > 0 ? c - 1 : 0;
    Changed(at);
    // An edit this near the front can expose a root name, as when "//tavo" becomes "/tavo", so the
    // prefix must be matched again.
    if (!cloud_ && at <= 1 && !IsUriText(w_)) resolve_ = true;
    return Next::kChanged;
  }
  if (comp == "..") {
    if (cloud_ && c == r_ + 1) return ParentAcrossRoot(c, e);
    return Parent(c, e);
  }
  if (!*examine) return Next::kContinue;

  std::string sub = w_.substr(0, e);
  bool hard = false;
  errno = 0;
  std::string text = fs_->readlink(sub.c_str(), &hard);
  if (!text.empty()) {
    if (!Visit()) return Next::kFail;
    Next next = FollowLink(c, e, text, hard, kFollowAll, false, 0);
    // From here on the text comes from a link, so it is matched under the link rules and no longer
    // under the caller's.
    level_ = kUriRoot;
    rootPaths_ = true;
    return next;
  }
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) {
    // In a bucket, a missing object at a folder's name does not stop the walk.
    if (cloud_) return Next::kContinue;
    if (rootPaths_ && table_.PrefixFlags(w_, kFormVirtualRoot | kFormFolder, e)) {
      if (!(flags_ & kWalkClassify)) return Next::kContinue;
      resultFlags_ |= kWalkStopped;
      stopped_ = w_;
      return Next::kDone;
    }
    // "/a/missing/.." may still collapse to "/a", whereas "/a/missing/../b" fails with the saved
    // errno.
    if (OnlyParentSteps(w_.substr(e))) return Next::kContinue;
    errno = err;
    return Next::kFail;
  }
  // EINVAL is readlink's answer for something that exists but is no link; a local folder of that
  // kind may still be a known root form.
  if (err == EINVAL) return !cloud_ && !table_.empty() ? RootFormAt(e) : Next::kContinue;
  if (err == EOPNOTSUPP) {
    *examine = false;
    return Next::kContinue;
  }
  errno = err;
  return Next::kFail;
}

PathWalk::Next PathWalk::RootFormAt(size_t e) {
  auto match = table_.MatchExact(std::string_view(w_).substr(0, e));
  if (!match) return Next::kContinue;
  uint8_t flags = match->second;
  std::string text = match->first;
  if (flags & kFormMountPoint) {
    if (const RootFormTable::Entry* folder = table_.Find(flags ^ 0x0a)) {
      flags = folder->flags;
      text = table_.Counterpart(flags)->text;
    }
  }
  bool changed = false;
  const RootFormTable::Entry* other = table_.Counterpart(flags);
  if (other && other->flags != flags && text != w_.substr(0, e)) {
    w_.replace(0, e, text);
    // The prefix may have changed length, so e is moved to its new end before the tests below look
    // past it.
    e = text.size();
    changed = true;
    Changed(0);
  }
  if (flags & kFormVirtualRoot) {
    if (!rootPaths_) return changed ? Next::kChanged : Next::kContinue;
    // A dot after the root may start a "." or ".." step, which must be collapsed before the root
    // is acted on.
    if (e + 1 < w_.size() && w_[e + 1] == '.') return changed ? Next::kChanged : Next::kContinue;
  }
  if (flags_ & kWalkClassify) {
    resultFlags_ |= kWalkStopped;
    if (flags & kFormMapped) resultFlags_ |= (flags & kFormFolder) ? kWalkMappedFolder : kWalkMappedOther;
    stopped_ = w_;
    return Next::kDone;
  }
  if ((flags & kFormVirtualRoot) && router_.SelectWithBucket(w_.c_str(), level_, rootPaths_).remote) {
    resolve_ = true;
    Changed(0);
    return Next::kChanged;
  }
  return changed ? Next::kChanged : Next::kContinue;
}

// Cutting the previous name as text is sound because the scan runs from the left: a link there has
// already been replaced by its target.
PathWalk::Next PathWalk::Parent(size_t c, size_t e) {
  if (c == 0) return Next::kContinue;  // a leading ".." of a relative text stays
  size_t slash = c - 1;
  if (slash == 0) {  // "/.." at the top: the root is its own parent
    w_.erase(0, 3);
    if (w_.empty()) w_ = "/";
    Changed(0);
    return Next::kChanged;
  }
  size_t prevSlash = w_.rfind('/', slash - 1);
  size_t prevStart = prevSlash == std::string::npos ? 0 : prevSlash + 1;
  std::string_view prev(w_.data() + prevStart, slash - prevStart);
  if (prev.empty() || prev == "." || prev == "..") return Next::kContinue;
  if (prevSlash == std::string::npos) {
    w_.erase(0, e < w_.size() ? e + 1 : e);  // a/../b becomes b
    if (w_.empty()) w_ = ".";
    Changed(0);
  } else {
    // In "/a/b/../c", prevSlash is 2 and e is 7, so "/b/.." goes and "/a/c" remains.
    w_.erase(prevSlash, e - prevSlash);
    if (w_.empty()) w_ = "/";
    Changed(prevSlash);
  }
  if (!cloud_ && changeAt_ <= 1 && !IsUriText(w_)) resolve_ = true;
  return Next::kChanged;
}

PathWalk::Next PathWalk::ParentAcrossRoot(size_t c, size_t e) {
  // For s_ "/tavo/s3/bucket" the cut is at 8. Starting at size - 2 passes over a trailing "/".
  size_t cut = s_.size() >= 2 ? s_.rfind('/', s_.size() - 2) : std::string::npos;
  if (cloud_ && cut != std::string::npos) {
    // /tavo/s3/bucket/../other is resolved again as /tavo/s3/other.
    w_ = s_.substr(0, cut) + w_.substr(e);
    ToLocal();
    resolve_ = true;
    Changed(0);
    return Next::kChanged;
  }
  // With no usable spelling above the bucket, its root acts as its own parent: "b/../x" becomes
  // "b/x".
  w_.erase(c - 1, e - (c - 1));
  Changed(c - 1);
  return Next::kChanged;
}

PathWalk::Next PathWalk::FinalComponent(size_t c, size_t e, bool examine) {
  std::string_view comp(w_.data() + c, e - c);
  if (comp.empty()) {
    if (!w_.empty() && w_.back() == '/') resultFlags_ |= kWalkSlash;
    return Next::kContinue;
  }
  if (comp == ".") {
    if (c == 0) return Next::kContinue;
    resultFlags_ |= kWalkDotted;
    w_.erase(c - 1, 2);
    if (w_.empty()) w_ = "/";
    Changed(c - 1);
    return Next::kChanged;
  }
  if (comp == "..") {
    resultFlags_ |= kWalkDotted;
    if (c == 0) {
      if (w_ == ".") return Next::kContinue;
      w_ = ".";
      Changed(0);
      return Next::kChanged;
    }
    if (cloud_ && c == r_ + 1) {
      // After the first branch the next scan finds nothing behind r_ and ends at once, so p_ alone
      // is the result. In the other branch ".." stays at the bucket root.
      if (!s_.empty()) {
        // Above the bucket: s3://bucket/.. is s3://.
        p_.resize(p_.size() - r_);
        w_.clear();
        r_ = 0;
      } else {
        w_.erase(c - 1);
      }
      Changed(0);
      return Next::kChanged;
    }
    size_t slash = c - 1;
    size_t prevSlash = slash == 0 ? std::string::npos : w_.rfind('/', slash - 1);
    size_t prevStart = prevSlash == std::string::npos ? 0 : prevSlash + 1;
    std::string_view prev(w_.data() + prevStart, slash - prevStart);
    if (slash != 0 && (prev == ".." || prev == ".")) return Next::kContinue;
    // "/.." gives "/", "a/.." gives ".", "/a/.." keeps its first "/", and "/a/b/.." is cut at 2 to
    // "/a".
    if (slash == 0)
      w_ = "/";
    else if (prevSlash == std::string::npos)
      w_ = ".";
    else
      w_.erase(prevSlash == 0 ? 1 : prevSlash);
    Changed(prevSlash == std::string::npos ? 0 : prevSlash);
    if (!cloud_ && changeAt_ <= 1) resolve_ = true;
    return Next::kChanged;
  }
  // Without flags the last name is not looked up, so a link there stays as written and a missing
  // name goes unreported.
  if (flags_ == 0) return Next::kContinue;
  // A folder on the way answered that this back end keeps no links here:
  // asking again for the last name would get the same answer.
  if (!examine) return Next::kContinue;

  bool hard = false;
  errno = 0;
  std::string text = fs_->readlink(w_.c_str(), &hard);
  if (!text.empty()) {
    if (!Visit()) return Next::kFail;
    // Unlike for a folder on the way, the caller's flags decide here; a kind of link not asked for
    // yields kContinue and the link's own path is the result.
    Next next = FollowLink(c, e, text, hard, flags_, true, 0);
    level_ = kUriRoot;
    rootPaths_ = true;
    return next;
  }
  int err = errno;
  if (err == ENOENT) {
    // A missing last name is no failure, so a path about to be created can still be walked.
    resultFlags_ |= kWalkMissing;
    return Next::kContinue;
  }
  // A mapped folder named by itself (no "/" after it) is routed as its
  // contents are.
  if (err == EINVAL && (flags_ & kWalkClassify) && !cloud_ && !table_.empty()) {
    Next next = RootFormAt(e);
    if (next != Next::kContinue) return next;
  }
  if (err == ENOTDIR || err == EINVAL || err == EOPNOTSUPP) return Next::kContinue;
  errno = err;
  return Next::kFail;
}

PathWalk::Next PathWalk::FollowLink(size_t c, size_t e, std::string text, bool hard,
                                    int flagWord, bool final, int depth) {
  if (final) resultFlags_ |= hard ? kWalkHardLink : kWalkSymlink;
  size_t start;
  if (hard) {
    // The text names the target inside the same bucket.
    std::string target = w_.substr(0, r_) + text;
    bool targetHard = false;
    // The target is read in turn because it may itself be a link; the recursion then replaces the
    // same range c to e with the last text found.
    std::string next = fs_->readlink(target.c_str(), &targetHard);
    if (!next.empty() && (flagWord & kWalkFollowSymlink)) {
      if (depth >= kMaxLinkDepth) {
        errno = ELOOP;
        return Next::kFail;
      }
      return FollowLink(c, e, next, targetHard, flagWord, final, depth + 1);
    }
    if (!(flagWord & kWalkFollowHardLink)) return Next::kContinue;
    start = r_;
    s_.clear();
  } else {
    if (!(flagWord & kWalkFollowSymlink)) return Next::kContinue;
    if (cloud_ && (text.compare(0, 2, "//") == 0 || IsUriText(text))) {
      // From the top of the name space: a local absolute path or a URI.
      if (text.compare(0, 2, "//") == 0) text.erase(0, 2);
      ToLocal();
      start = 0;
    } else if (text[0] == '/') {
      // An absolute text replaces everything behind r_: in a bucket "b/d/l/x" with "/t" becomes
      // "b/t/x", while locally r_ is 0 and the whole front goes.
      start = r_;
      if (cloud_) s_.clear();
    } else if (IsUriText(text)) {
      start = r_;
    } else {
      start = c;
      // A single name keeps s_; a longer text drops it, so a later ".." at the bucket root no
      // longer goes back through the argument's spelling.
      if (!IsSingleComponent(text)) s_.clear();
    }
  }
  // The replaced range ends before the "/" at e, so a trailing "/" in the text would be doubled. A
  // lone "/" is kept.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  w_.replace(start, e - start, text);
  // Resuming at the inserted text makes its own components subject to links and dots too.
  Changed(start);
  if (!cloud_ && start == 0) resolve_ = true;
  return Next::kChanged;
}

std::string SelectClientFSImpl::Walk(const char* path, int flags, int level, bool rootPaths,
                                     ClientFS** fs, int* resultFlags) {
  // Each call needs a fresh object: Run does not reset visited_, budget_ or the state left by
  // links.
  return PathWalk(*this, flags, level, rootPaths).Run(path, fs, resultFlags);
}
