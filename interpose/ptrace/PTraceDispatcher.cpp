#include "interpose/ptrace/PTraceDispatcher.h"

#include <unistd.h>

#include "interpose/ptrace/SysCallHandlers.h"

PTraceDispatcher::PTraceDispatcher()
    : inProgress_(std::make_unique<std::map<int, std::unique_ptr<SysCallListIterator>>>()) {}

PTraceDispatcher::~PTraceDispatcher() {
  sysCalls_.clear();
  trigger_.Close();
}

int PTraceDispatcher::ResolvePid(int pid) const {
  switch (pid) {
    case kOwnPid:
      return getpid();
    case kParentPid:
      return getppid();
    case kRootPid:
      return rootPid_ != 0 ? rootPid_ : kRootPid;
    default:
      return pid;
  }
}

bool PTraceDispatcher::RegisterSysCall(int pid, int number,
                                       std::shared_ptr<SysCallHandlerBase> handler) {
  if (!permitted_.empty() &&
      (number < 0 || static_cast<size_t>(number) >= permitted_.size() || !permitted_[number])) {
    return false;
  }
  sysCalls_[{number, ResolvePid(pid)}].push_back(std::move(handler));
  return true;
}

bool PTraceDispatcher::RegisterForkKill(int pid, int kind, std::shared_ptr<ForkKillHandler> handler) {
  forkKills_[{kind, ResolvePid(pid)}].push_back(std::move(handler));
  // Kinds 1..6 are the ptrace events; each asks for its option bit
  // (PTRACE_O_TRACEFORK 0x2 up to PTRACE_O_TRACEEXIT 0x40).
  extraOptions_ = 0;
  for (const auto& [key, list] : forkKills_) {
    if (key.first >= 1 && key.first <= 6) extraOptions_ |= 1u << key.first;
  }
  return true;
}

bool PTraceDispatcher::AddSeccompSnippet(int key, Snippet snippet) {
  if (flags_ & kListening) return false;
  snippets_[key].push_back(std::move(snippet));
  return true;
}

void PTraceDispatcher::AppendSysCallHandlers(
    SysCallMap& map, Key key, const std::vector<std::shared_ptr<SysCallHandlerBase>>& list) {
  auto& entry = map[key];
  entry.insert(entry.end(), list.begin(), list.end());
}

void PTraceDispatcher::AppendForkKillHandlers(
    ForkKillMap& map, Key key, const std::vector<std::shared_ptr<ForkKillHandler>>& list) {
  auto& entry = map[key];
  entry.insert(entry.end(), list.begin(), list.end());
}

PTraceDispatcher::SysCallMap::iterator PTraceDispatcher::EraseSysCallEntry(
    SysCallMap& map, SysCallMap::iterator entry) {
  return map.erase(entry);
}

PTraceDispatcher::ForkKillMap::iterator PTraceDispatcher::EraseForkKillEntry(
    ForkKillMap& map, ForkKillMap::iterator entry) {
  return map.erase(entry);
}

std::map<int, std::unique_ptr<PTraceDispatcher::SysCallListIterator>>::iterator
PTraceDispatcher::EraseInProgress(
    std::map<int, std::unique_ptr<SysCallListIterator>>::iterator entry) {
  return inProgress_->erase(entry);
}

TraceeMemStream& PTraceDispatcher::GetMemStream(int pid) {
  auto& stream = memStreams_[pid];
  if (!stream) stream = std::make_unique<TraceeMemStream>(pid);
  return *stream;
}

void PTraceDispatcher::SysCallListIterator::RunEntry(const SysCallMap& map) {
  int number = static_cast<int>(sysCallNumber);
  const Key groups[] = {{kAnyNumber, kAnyPid}, {number, kAnyPid}, {number, pid}};
  for (const Key& key : groups) {
    auto found = map.find(key);
    if (found == map.end()) continue;
    const auto& list = found->second;
    for (size_t i = list.size(); i-- > 0;) {
      SysCallHandlerBase& handler = *list[i];
      dispatcher->SetFlags(kHandlerRunning);
      bool goOn = handler.OnSysCall(*this);
      dispatcher->ClearFlags(kHandlerRunning);
      if (handler.ExtraResult()) exitNotify_.push_back(list[i]);
      if (!goOn) return;
    }
  }
}

void PTraceDispatcher::SysCallListIterator::RunExit() {
  for (size_t i = exitNotify_.size(); i-- > 0;) {
    std::shared_ptr<SysCallHandlerBase> handler = exitNotify_[i].lock();
    if (!handler) continue;
    dispatcher->SetFlags(kHandlerRunning);
    handler->ExtraNotify(*this);
    dispatcher->ClearFlags(kHandlerRunning);
  }
}

void PTraceDispatcher::ForkKillListIterator::Notify(ForkKillMap& map) {
  const Key groups[] = {{kAnyNumber, kAnyPid}, {kind, kAnyPid}, {kind, pid}};
  for (const Key& key : groups) {
    auto found = map.find(key);
    if (found == map.end()) continue;
    auto* list = &found->second;
    for (size_t i = list->size(); i-- > 0;) {
      std::shared_ptr<ForkKillHandler> handler = (*list)[i];  // kept alive across its own erase
      dispatcher->SetFlags(kHandlerRunning);
      bool goOn = handler->OnForkKill(*this);
      dispatcher->ClearFlags(kHandlerRunning);
      if (!goOn) return;
      auto again = map.find(key);
      if (again == map.end() || &again->second != list) break;
      if (i > list->size()) i = list->size();  // handlers of this list were erased
    }
  }
}

namespace {

// The entries of map keyed by pid, copied out: the caller changes the map.
template <class Map>
std::vector<typename Map::value_type> EntriesOf(const Map& map, int pid) {
  std::vector<typename Map::value_type> entries;
  for (const auto& entry : map) {
    if (entry.first.second == pid) entries.push_back(entry);
  }
  return entries;
}

template <class Map, class Append>
void CopyEntries(Map& map, int from, int to, bool erase, Append append) {
  if (from == to) return;
  for (const auto& [key, list] : EntriesOf(map, from)) {
    append(map, PTraceDispatcher::Key{key.first, to}, list);
    if (erase) map.erase(key);
  }
}

}  // namespace

void PTraceDispatcher::MoveRegistrations(int from, int to, bool sysCalls, bool forkKills) {
  if (sysCalls) CopyEntries(sysCalls_, from, to, true, AppendSysCallHandlers);
  if (forkKills) CopyEntries(forkKills_, from, to, true, AppendForkKillHandlers);
}

void PTraceDispatcher::CopyRegistrations(int from, int to, bool sysCalls, bool forkKills) {
  if (sysCalls) CopyEntries(sysCalls_, from, to, false, AppendSysCallHandlers);
  if (forkKills) CopyEntries(forkKills_, from, to, false, AppendForkKillHandlers);
}

void PTraceDispatcher::DropRegistrations(int pid, bool sysCalls, bool forkKills) {
  if (sysCalls) {
    for (const auto& [key, list] : EntriesOf(sysCalls_, pid)) sysCalls_.erase(key);
  }
  if (forkKills) {
    for (auto& [key, list] : EntriesOf(forkKills_, pid)) {
      auto found = forkKills_.find(key);
      found->second.clear();  // the handlers go before their entry
      forkKills_.erase(found);
    }
  }
}

void PTraceDispatcher::NotifyForkKill(int pid, int kind, int status) {
  ForkKillListIterator event(pid, this, kind, status);
  event.Notify(forkKills_);
}
