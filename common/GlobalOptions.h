// GlobalOptions: the settings record filled from TAVO_OPTIONS and the few
// variables loaded with it. One process-wide primary record is read by every
// subsystem; detached copies serve as the source of defaults and as scratch
// records for a child's or a Twine folder's option text.
// The record has no lock: it is written by the thread that loads or changes
// the options and read by every thread. passThrough is read on every
// interposer call through PrimaryPassThrough(), which costs one byte load and
// works before the record has been constructed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// The interception switch. A plain byte with relaxed atomic loads and stores,
// so that interposers on any thread may test it while the option thread
// changes it. 0 intercept; 1 options not yet loaded; 2 switched off by an
// `off` tag; 4 switched off for this program by the per-program selection.
struct PassThroughByte {
  uint8_t raw;
  PassThroughByte() noexcept {}  // leaves the byte alone: see the primary record
  PassThroughByte(const PassThroughByte& o) noexcept { *this = uint8_t(o); }
  PassThroughByte& operator=(const PassThroughByte& o) noexcept { return *this = uint8_t(o); }
  PassThroughByte& operator=(uint8_t v) noexcept {
    __atomic_store_n(&raw, v, __ATOMIC_RELAXED);
    return *this;
  }
  operator uint8_t() const noexcept { return __atomic_load_n(&raw, __ATOMIC_RELAXED); }
};

// Marks a record that is not the primary one. Copies never carry it over:
// a copy-constructed record starts undetached, and assignment keeps the
// target's mark, so assigning the defaults to the primary keeps it primary.
struct DetachedMark {
  uint8_t value = 0;
  DetachedMark() = default;
  DetachedMark(const DetachedMark&) noexcept {}
  DetachedMark& operator=(const DetachedMark&) noexcept { return *this; }
  DetachedMark& operator=(uint8_t v) noexcept {
    value = v;
    return *this;
  }
  operator uint8_t() const noexcept { return value; }
};

struct GlobalOptions {
  // Must stay the first member: PrimaryPassThrough() reads byte 0 of the
  // primary record's storage.
  PassThroughByte passThrough;
  uint8_t writeEnabled = 0;
  std::string offTag;
  uint8_t allFormats = 0;
  uint8_t mtEnabled = 1;
  uint8_t pipes = 1;
  uint8_t copyEnabled = 0;
  uint8_t copyAllPrograms = 0;
  // After any of the three mode tags exactly one of the mode bytes is 1.
  uint8_t xattrMaster = 0;
  uint8_t xattrDir = 1;
  uint8_t xattrFile = 0;
  std::string xattrName = ".tavo_xattr";
  uint8_t xattrList = 0;
  uint8_t xattrForceSideFile = 0;
  std::string xattrFail = "user.tavo.";
  std::string logFileName = "tavo.log";
  uint8_t logToFile = 0;
  int32_t logLevel = 0;
  int32_t mtValue = 0;
  int32_t closeKeepCache = 0;
  int32_t traceStatic = 0;  // 0x01 report, 0x10 intercept, 0x20 dlang
  uint8_t skip32Bit = 1;
  std::string staticSkip;
  std::string copyPrograms = "cp:mv:rename";
  std::string notificationConfig;
  // No built-in notification service: an empty address until one is given.
  std::string notificationUrl;
  uint8_t notificationEnable = 0;
  uint8_t notificationAutoReg = 0;
  int32_t notificationBatchInterval = 100;
  int32_t notificationBatchThreshold = 10;
  int32_t notificationBurstInterval = 500;
  int32_t notificationCoarseDelayTicks = 1;
  int32_t notificationCreateProtectionSecs = 600;
  uint8_t cloud = 1;
  uint8_t uriMode = 3;  // 0 off, 1 strict, 2 root, 3 pwd, 4 any
  std::string cloudRoot = "tavo";  // without leading and trailing "/"
  std::string cloudRootOverResolved;
  int32_t cloudRootOverMode = 0;  // 0 off, 1 devid, 2 exact, 3 resolve, 5 path, 9 exe
  std::string cloudRootOverPath;
  std::string cloudRootOverUnload = "bin/sh:bin/tsh:bin/gdb";
  std::string uriCompatPrograms =
      "qgis.bin:samtools:java/3/org.broad.igv.ui.Main:"
      "java/*/uk.ac.babraham.FastQC.FastQCApplication:rsync:ffmpeg:ffprobe:ffplay:tar";
  std::string cacheHome = "/tavodb/;/dev/shm/";
  uint8_t uriCompat = 1;
  uint8_t uriAppFix = 1;
  int32_t cloudDirTimeout = 60;
  uint8_t cloudDirTree = 1;
  uint8_t symlinks = 0;
  int32_t reservedA = -1;
  int32_t reservedB = -1;
  int32_t cacheCleanSearch = 5000;
  int32_t cacheCleanDelete = 500;
  float retryMultiplier = 1.0f;
  int32_t attrCacheMs = 1000;
  std::string twineLocalRoot;
  std::string twineCloudRoot;
  int64_t twineMinSize = 10485760;
  int64_t twineMinAge = 3600;
  std::string twineExclExt;
  uint8_t filePrefetch = 1;
  int64_t asyncCloseSize = 268435456;
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t fileMode = -1;
  int32_t dirMode = -1;
  std::string lockPath = "/tmp/";
  uint8_t testFileSystems = 0;
  std::string writeText;
  uint8_t mountMode = 0;
  int32_t writeValue = 16;
  std::string wrExclude;
  std::string wrInclude;
  std::string staticPath;
  uint32_t serverMessageMask = 0;
  int64_t totalSpaceOverride = int64_t(1) << 51;
  int64_t freeSpaceOverride = int64_t(1) << 50;
  int32_t debugFlags = 0;  // 0x1 log and banner, 0x2 hold for debugger, 0x4 stack traces
  uint8_t resetActive = 0;
  uint8_t deltaActive = 0;
  std::string reservedText;
  std::string resetFile;
  std::string resetText;
  uint8_t hardlinkMode = 7;
  uint8_t thumbnails = 0;
  uint8_t staticPrograms = 1;
  // 0x1 local root, 0x2 cloud root, 0x4 minimum size, 0x8 minimum age,
  // 0x10 excluded extensions, 0x80 taken over from a folder's option text,
  // 0x100 cloud root name.
  uint64_t twineSetMask = 0;
  // The `exclwrite` set, kept here so that every push of the runtime
  // settings hands on the user's set rather than the built-in one.
  std::set<std::string> exclWrite = {"prlock", "lck"};
  DetachedMark detached;

  // Every member but passThrough gets its default; passThrough starts at 0.
  // The primary record is built apart (GetGlobalOptions) so that its byte
  // keeps the value of its initial image.
  GlobalOptions() { passThrough = 0; }
  GlobalOptions(const GlobalOptions&) = default;
  GlobalOptions& operator=(const GlobalOptions&) = default;

  // Stores the virtual root name without leading and trailing "/"; empty or
  // null takes the default name. Unless detached, the interposition context
  // is told (ApplyCloudRootOptions). Sets bit 0x100 of twineSetMask.
  void SetCloudRoot(const char* text);

  uint64_t SetTwineMaskBits(uint64_t mask, bool on);
  uint64_t AddTwineMaskBits(uint64_t mask) { return SetTwineMaskBits(mask, true); }
  uint64_t ClearTwineMaskBits(uint64_t mask) { return SetTwineMaskBits(mask, false); }

  // ---- option text parser (OptionsParser.cpp) ----
  // Applies an option text to `rec`. verbose prints the parser's messages on
  // standard error; apply lets it call the option callbacks and push the
  // runtime settings (never for a detached record); delimiters are " " for
  // texts from the environment and "\n" for stored texts. A null text runs
  // only the reset/delta pre-step. Returns the text the environment should
  // hold afterwards, or empty when it should keep its value.
  [[nodiscard]] static std::string ApplyOptionsText(GlobalOptions& rec, const char* text,
                                                    bool verbose, bool apply,
                                                    const char* delimiters);
  // TAVO_DEBUG's sub-option text: non-empty is parsed into debugFlags, empty
  // sets 0x1, null clears 0x1 and 0x2.
  static void ApplyDebugText(const char* text, GlobalOptions& rec, bool verbose);
  // The `holduid` action: prints the hold message and sleeps (10 s unless
  // the text gives a number of seconds).
  static void HoldForDebugger(GlobalOptions& rec, const char* seconds);

  // ---- loading and environment hooks (OptionsLoader.cpp) ----
  static GlobalOptions& LoadFromEnvironment(GlobalOptions& rec, bool verbose);
  static void ReloadFromEnvironment(GlobalOptions& rec, const char* name);
  static void OnEnvChanged(GlobalOptions& rec, bool verbose, const char* name, const char* value);
  static void OnEnvRemoved(GlobalOptions& rec, const char* name);

  // ---- pushing settings to their consumers (RuntimeSettings.cpp) ----
  static void PushAllOptionSettings(GlobalOptions& rec);
  static bool PushRuntimeSettings(GlobalOptions& rec);

  // ---- Twine folders (OptionsChildText.cpp) ----
  static bool SetTwineFolders(GlobalOptions& rec, const std::string& local,
                              const std::string& cloud);

  // Implemented by the interposition context through OptionHooks; does
  // nothing until the context installs its callback.
  static void ApplyCloudRootOptions(GlobalOptions& rec);

  // Accessors on the primary record.
  [[nodiscard]] static int64_t StatfsCapacityBytes();
  [[nodiscard]] static int64_t StatfsFreeBytes();
  [[nodiscard]] static int32_t BucketQueueIntervalMs();
  [[nodiscard]] static int32_t BucketQueueEventLimit();
  [[nodiscard]] static int32_t BucketQueueAgeMs();
  [[nodiscard]] static int32_t BucketQueueRepeatCount();
  [[nodiscard]] static int32_t CreateRequestedProtectionSeconds();
};

struct GlobalOptionsRefs {
  GlobalOptions& primary;   // never destroyed: exit handlers still find it
  GlobalOptions& defaults;  // detached, default-valued; destroyed at exit
};

// Builds the primary record and the default copy on first call.
[[nodiscard]] GlobalOptionsRefs GetGlobalOptions();
// The default-valued copy alone; does not build the primary record.
[[nodiscard]] const GlobalOptions& DefaultGlobalOptions();
// The flag that tells whether the primary record has been built.
[[nodiscard]] const bool* GlobalOptionsBuilt();

[[nodiscard]] std::string GetCloudRootName();
[[nodiscard]] std::string GetNotificationConfig();
[[nodiscard]] std::string GetNotificationUrl();
[[nodiscard]] bool IsNotificationEnabled();
[[nodiscard]] bool IsNotificationAutoReg();

namespace tavo_options_detail {
extern unsigned char g_primaryOptionsStorage[];
}

// passThrough of the primary record: 1 before the options are loaded, even
// before the record is constructed. Non-zero means call the C library.
[[nodiscard]] inline uint8_t PrimaryPassThrough() noexcept {
  return __atomic_load_n(&tavo_options_detail::g_primaryOptionsStorage[0], __ATOMIC_RELAXED);
}
