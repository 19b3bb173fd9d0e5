// An ordered map whose readers take no lock: the map lives in an immutable
// snapshot (a payload) published through one atomic pointer. A writer runs
// a modifier on the current snapshot; the modifier either fills a new map,
// which is published by compare-and-swap (a writer that lost the race runs
// its modifier again, side effects included), or changes atomic values of
// the current map in place. Replaced snapshots are freed once no reader
// holds them. Readers (Read) allocate nothing and may run in a signal
// handler; writers allocate, from Alloc. A writer frees what it replaced
// only when no other writer is freeing, so that one in a signal handler
// never waits for the thread it interrupted. Any thread. The object lives
// for the process (a static); after its destructor every lookup finds
// nothing.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tavo {

// An atomic int that a map may copy (the snapshot copies take the value).
class CopyableAtomicInt {
 public:
  CopyableAtomicInt(int value = 0) : value_(value) {}  // NOLINT: built from an int by put
  CopyableAtomicInt(const CopyableAtomicInt& other) : value_(other.load()) {}
  CopyableAtomicInt& operator=(const CopyableAtomicInt& other) {
    value_.store(other.load());
    return *this;
  }
  int load() const { return value_.load(); }
  void store(int value) { value_.store(value); }
  int exchange(int value) { return value_.exchange(value); }
  bool operator==(int value) const { return load() == value; }

 private:
  std::atomic<int> value_;
};

template <class Key, class Value, class Init, class Compare = std::less<Key>,
          class Alloc = std::allocator<std::pair<const Key, Value>>>
class AtomicMapWrapPayload {
 public:
  using Map = std::map<Key, Value, Compare, Alloc>;

  enum Modification { NoChange = 0, InPlace = 1, Replace = 2 };

  // Called with an empty new map and the current snapshot's map.
  class ModifierFunc {
   public:
    virtual ~ModifierFunc() = default;
    virtual Modification apply(Map& next, Map& current) = 0;
  };

  template <class F>
  class ModifierFuncShim : public ModifierFunc {
   public:
    explicit ModifierFuncShim(F f) : f_(std::move(f)) {}
    Modification apply(Map& next, Map& current) override { return f_(next, current); }

   private:
    F f_;
  };

  // One snapshot: one reference for being current (the retired list takes
  // it over when replaced) and one per reader using it.
  struct Payload {
    std::atomic<int32_t> refs{1};
    Map map;
    Payload* prev = nullptr;  // on the retired list
    Payload* next = nullptr;
  };

  AtomicMapWrapPayload() : current_(NewPayload()) {}
  ~AtomicMapWrapPayload() {
    if (Payload* last = current_.exchange(nullptr)) Retire(last);
    while (!Reclaim()) sched_yield();
  }
  AtomicMapWrapPayload(const AtomicMapWrapPayload&) = delete;
  AtomicMapWrapPayload& operator=(const AtomicMapWrapPayload&) = delete;

  // A snapshot held for reading; null after destruction. Lock-free, no
  // allocation.
  class Reader {
   public:
    explicit Reader(AtomicMapWrapPayload& owner) : payload_(owner.Enter()) {}
    ~Reader() { Leave(payload_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    const Map* map() const { return payload_ ? &payload_->map : nullptr; }

   private:
    Payload* payload_;
  };

  // Attempts made (1 or more) when the modifier published or changed in
  // place; minus the attempts when it changed nothing; 0 with no payload.
  int modify(ModifierFunc& f) {
    int32_t seenVersion = version_.load();
    Payload* entered = Enter();
    if (!entered) return 0;
    for (int n = 1;; ++n) {
      Map next;
      Modification m = f.apply(next, entered->map);
      if (m == NoChange) {
        TryReclaim();
        Leave(entered);
        return -n;
      }
      if (m == InPlace) {
        version_.fetch_add(1);
        if (current_.load() == entered) {
          TryReclaim();
          Leave(entered);
          return n;
        }
      } else {
        Payload* built = NewPayload();
        built->map = std::move(next);
        int32_t expected = seenVersion;
        Payload* replaced = entered;
        if (!version_.compare_exchange_strong(expected, seenVersion)) {
          seenVersion = expected;  // an in-place change went in meanwhile
          DeletePayload(built);
        } else if (!current_.compare_exchange_strong(replaced, built)) {
          DeletePayload(built);
        } else {
          Retire(entered);  // takes over the published reference
          TryReclaim();
          Leave(entered);
          return n;
        }
      }
      Payload* again = Enter();
      Leave(entered);
      entered = again;
      if (!entered) return 0;
    }
  }

  template <class F>
  int modifyWith(F f) {
    ModifierFuncShim<F> shim(std::move(f));
    return modify(shim);
  }

  // Calls visit(key, value&) on every entry in key order, in place.
  template <class F>
  int modifyEntries(F visit) {
    return modifyWith([&](Map&, Map& current) {
      bool changed = false;
      for (auto& [key, value] : current) changed |= visit(key, value);
      return changed ? InPlace : NoChange;
    });
  }

  // The same visit. It puts nothing into the new map, so it never removes
  // an entry (fork preparation relies on that).
  template <class F>
  int modifyEntriesDelete(F visit) {
    return modifyWith([&](Map& next, Map& current) {
      bool changed = false;
      for (auto& [key, value] : current) changed |= visit(key, value);
      if (!next.empty()) return Replace;
      return changed ? InPlace : NoChange;
    });
  }

  // Adds key -> init; an entry of the key that holds another value takes
  // init in place (the value type's atomic exchange).
  int put(const Key& key, const Init& init) {
    return modifyWith([&](Map& next, Map& current) {
      auto found = current.find(key);
      if (found != current.end()) {
        if (found->second == init) return NoChange;
        found->second.exchange(init);
        return InPlace;
      }
      next = current;
      next.emplace(key, Value(init));
      return Replace;
    });
  }

  // Frees the replaced snapshots that no reader holds; true when none is
  // left.
  bool Reclaim() {
    pthread_mutex_lock(&reclaimMutex_);
    return ReclaimLocked();
  }

 private:
  using PayloadAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<Payload>;

  static Payload* NewPayload() {
    PayloadAlloc alloc;
    Payload* p = std::allocator_traits<PayloadAlloc>::allocate(alloc, 1);
    std::allocator_traits<PayloadAlloc>::construct(alloc, p);  // an empty map: nothing to throw
    return p;
  }
  static void DeletePayload(Payload* p) {
    PayloadAlloc alloc;
    std::allocator_traits<PayloadAlloc>::destroy(alloc, p);
    std::allocator_traits<PayloadAlloc>::deallocate(alloc, p, 1);
  }

  // What a writer frees on its way: nothing while another frees.
  void TryReclaim() {
    if (pthread_mutex_trylock(&reclaimMutex_) == 0) (void)ReclaimLocked();
  }

  // Called with reclaimMutex_ held; releases it.
  bool ReclaimLocked() {
    if (retired_) {
      while (readers_.load() != 0) sched_yield();
    }
    for (Payload* p = retired_; p;) {
      Payload* next = p->next;
      if (p->refs.load() == 1) {
        if (p->prev) p->prev->next = p->next;
        else retired_ = p->next;
        if (p->next) p->next->prev = p->prev;
        DeletePayload(p);
      }
      p = next;
    }
    bool empty = retired_ == nullptr;
    pthread_mutex_unlock(&reclaimMutex_);
    return empty;
  }

  // `readers_` covers only the window between reading current_ and raising
  // the payload's count: Reclaim waits for it to close before freeing.
  Payload* Enter() {
    readers_.fetch_add(1);
    Payload* p = current_.load();
    if (p) p->refs.fetch_add(1);
    readers_.fetch_sub(1);
    return p;
  }
  static void Leave(Payload* p) {
    if (p) p->refs.fetch_sub(1);
  }

  void Retire(Payload* p) {
    pthread_mutex_lock(&reclaimMutex_);
    p->prev = nullptr;
    p->next = retired_;
    if (retired_) retired_->prev = p;
    retired_ = p;
    pthread_mutex_unlock(&reclaimMutex_);
  }

  std::atomic<int32_t> readers_{0};
  std::atomic<int32_t> version_{0};
  std::atomic<Payload*> current_;
  pthread_mutex_t reclaimMutex_ = PTHREAD_MUTEX_INITIALIZER;
  Payload* retired_ = nullptr;  // under reclaimMutex_
};

}  // namespace tavo
