#include "launcher/ImageLoader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "launcher/ImageRegistry.h"
#include "tests/launcher/ElfBuilder.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::ElfBuilder;
using tavo::test::TempDir;

LoadedImage* Construct(const std::string& path, bool check = false) {
  ImageFileView view = OpenImageFile(path.c_str(), check);
  return new LoadedImage(path.c_str(), false, kDefaultBias, view);
}

// A program file whose one segment holds the headers.
ElfBuilder OneSegment(uint64_t vaddr) {
  ElfBuilder elf;
  elf.header.e_entry = vaddr + 0x100;
  elf.Segment(PT_LOAD, vaddr, 0, 0x200, 0x200, PF_R | PF_X);
  elf.Put(0x100, std::string(0x100, '\x90'));
  return elf;
}

// An image whose one executable section lies at textAddr.
LoadedImage* ImageWithText(const TempDir& dir, const std::string& name, uint64_t textAddr) {
  ElfBuilder elf = OneSegment(0x10000000);
  elf.Section(".text", SHT_PROGBITS, textAddr, 0x100, 0x100, SHF_ALLOC | SHF_EXECINSTR);
  elf.Write(dir / name);
  return Construct(dir / name);
}

// Each file the loader must refuse, with its message and status 1.
TEST(ImageLoaderDeathTest, RefusesWhatItCannotLoad) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> make;  // writes the file, returns its path
    const char* message;  // %s: the path
  };
  auto withMode = [](mode_t mode) {
    return [mode](const std::string& path) {
      OneSegment(0x10000000).Write(path, mode);
      return path;
    };
  };
  auto bent = [](std::function<void(ElfBuilder&)> bend) {
    return [bend](const std::string& path) {
      ElfBuilder elf = OneSegment(0x10000000);
      bend(elf);
      elf.Write(path);
      return path;
    };
  };
  const Case cases[] = {
      {"missing", [](const std::string& p) { return p; }, "TAVO: could not open %s\n"},
      {"directory",
       [](const std::string& p) {
         mkdir(p.c_str(), 0755);
         return p;
       },
       "TAVO: file %s is not a regular file\n"},
      {"not executable", withMode(0644), "TAVO: file %s is not executable\n"},
      {"set-UID", withMode(04755), "TAVO: file %s is set UID: unsupported\n"},
      {"set-GID", withMode(02755), "TAVO: file %s is set GID: unsupported\n"},
      {"32-bit", bent([](ElfBuilder& e) { e.header.e_ident[EI_CLASS] = ELFCLASS32; }),
       "TAVO: unsupported file: %s 0x"},
      {"FreeBSD ABI", bent([](ElfBuilder& e) { e.header.e_ident[EI_OSABI] = 9; }),
       "TAVO: unsupported file: %s 0x"},
      {"aarch64", bent([](ElfBuilder& e) { e.header.e_machine = EM_AARCH64; }),
       "TAVO: unsupported file: %s 0x"},
      {"empty file", [](const std::string& p) {
         tavo::test::WriteFileText(p, "");
         chmod(p.c_str(), 0755);
         return p;
       },
       "TAVO: could not mmap %s\n"},
      {"PT_LOAD beyond the address space",
       bent([](ElfBuilder& e) { e.Segment(PT_LOAD, 0x900000000000, 0, 0x10, 0x10); }),
       "TAVO: %s: could not create mapping for PT_LOAD phdr index 1 at 0+900000000000: "},
      {"PT_LOAD offset below the page offset of its address",
       bent([](ElfBuilder& e) {
         e.Segment(PT_LOAD, 0x10010010, 0, 0x10, 0x10);
       }),
       "TAVO: %s: file has bad PT_LOAD file offset (phdr index 1)\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make(dir / ("case" + std::to_string(n++)));
    char expected[512];
    snprintf(expected, sizeof expected, c.message, path.c_str());
    EXPECT_EXIT(
        {
          LoadedImage* image = Construct(path, true);
          LoadImage(*image);
          exit(0);
        },
        testing::ExitedWithCode(1), testing::HasSubstr(expected));
  }
}

// An executable section that no PT_LOAD segment covers cannot be scanned.
TEST(ImageLoaderDeathTest, ExecutableSectionOutsideEverySegment) {
  TempDir dir;
  LoadedImage* image = ImageWithText(dir, "stray", 0x10100000);
  EXPECT_EXIT(ScanAndPatchRange(*image, image->bias, image->highestSectionEnd),
              testing::ExitedWithCode(1), "TAVO: Didn't find matching segment\n");
  ReleaseImageFile(*image);
}

// Each registered image is a node of the debugger's list, in order.
TEST(ImageLoader, RegisteredImagesFormTheDebuggersList) {
  TempDir dir;
  OneSegment(0x10000000).Write(dir / "first");
  OneSegment(0x10000000).Write(dir / "second");
  LoadedImage* first = Construct(dir / "first");
  LoadedImage* second = Construct(dir / "second");
  RegisterImageWithDebugger(*first);
  RegisterImageWithDebugger(*second);
  link_map* last = DebuggerRendezvous().r_map;
  while (last->l_next) last = last->l_next;
  EXPECT_STREQ(last->l_name, second->path.c_str());
  ASSERT_NE(last->l_prev, nullptr);
  EXPECT_STREQ(last->l_prev->l_name, first->path.c_str());
  EXPECT_EQ(DebuggerRendezvous().r_state, r_debug::RT_CONSISTENT);
  EXPECT_EQ(DebuggerRendezvous().r_version, 1);
  ReleaseImageFile(*first);
  ReleaseImageFile(*second);
}

// The interpreter is opened without the program's checks.
TEST(ImageLoader, InterpreterNeedsNoExecuteBit) {
  TempDir dir;
  OneSegment(0x10000000).Write(dir / "interp", 0644);
  ImageFileView view = OpenImageFile((dir / "interp").c_str(), false);
  EXPECT_NE(view.address, nullptr);
  ReleaseImageFile(*new LoadedImage((dir / "interp").c_str(), true, kDefaultBias, view));
}

// The segment's file bytes end in the middle of a page: the rest of that
// page must read as zero (the file has other bytes there), and the .bss
// pages beyond are anonymous zero memory.
TEST(ImageLoader, SegmentsAreMappedWithTheirBssCleared) {
  TempDir dir;
  constexpr uint64_t kBase = 0x20000000;
  ElfBuilder elf;
  elf.header.e_entry = kBase + 0x1000;
  elf.Segment(PT_LOAD, kBase, 0, 0x1800, 0x3000, PF_R | PF_W);
  elf.Put(0x1000, std::string(0x800, 'D'));
  elf.Put(0x1800, std::string(0x800, 'X'));  // not the segment's: must not show
  elf.Write(dir / "bss");

  LoadedImage* image = Construct(dir / "bss");
  LoadImage(*image);
  const char* memory = reinterpret_cast<const char*>(kBase);
  EXPECT_EQ(std::string(memory + 0x1000, 0x800), std::string(0x800, 'D'));
  EXPECT_EQ(std::string(memory + 0x1800, 0x1800), std::string(0x1800, '\0'));
  EXPECT_EQ(image->programHeadersInMemory, kBase + 0x40);  // the table lies in the segment
  ApplySegmentProtections(*image, false);
  ReleaseImageFile(*image);
  EXPECT_EQ(image->view.address, nullptr);
  EXPECT_EQ(FindImageByAddress(kBase + 0x2000, kBase + 0x2001), image);
  munmap(reinterpret_cast<void*>(kBase), 0x3000);
}

// e_phnum 0xffff and e_shnum 0xff00 or more say the counts are in
// section 0 (sh_info and sh_size).
TEST(ImageLoader, ExtendedCountsComeFromSectionZero) {
  TempDir dir;
  ElfBuilder elf = OneSegment(0x10000000);
  elf.Segment(PT_NOTE, 0, 0, 0, 0);
  elf.Section(".text", SHT_PROGBITS, 0x10000100, 0x100, 0x100, SHF_ALLOC | SHF_EXECINSTR);
  elf.sectionZero.sh_info = 2;
  elf.sectionZero.sh_size = elf.SectionCount();
  elf.Write(dir / "extended", 0755, PN_XNUM, 0xff00);

  LoadedImage* image = Construct(dir / "extended");
  EXPECT_EQ(image->programHeaders.size(), 2u);
  EXPECT_EQ(image->programHeaders[1].p_type, static_cast<uint32_t>(PT_NOTE));
  EXPECT_EQ(image->sectionHeaders.size(), elf.SectionCount());
  EXPECT_EQ(image->highestSectionEnd, 0x10000200u);
  ReleaseImageFile(*image);
}

TEST(ImageLoader, GoImagesAreKnownBySectionName) {
  TempDir dir;
  const std::pair<const char*, bool> cases[] = {
      {".go.buildinfo", true}, {".go_export", true},  {".note.go.buildid", true},
      {".gopclntab", false},   {".note.gnu.build-id", false}, {".text", false},
  };
  for (auto [name, isGo] : cases) {
    SCOPED_TRACE(name);
    ElfBuilder elf = OneSegment(0x10000000);
    elf.Section(name, SHT_PROGBITS, 0, 0x100, 0x10);
    elf.Write(dir / "go");
    LoadedImage* image = Construct(dir / "go");
    EXPECT_EQ(image->isGo, isGo);
    ReleaseImageFile(*image);
  }
}

std::string IdentityOf(LoadedImage& image) {
  size_t length = 0;
  const uint8_t* bytes = GetImageIdentity(image, &length);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "<none>";
}

// The identity is the first build-id note in section order, whichever
// kind it is, with a zero byte after it.
TEST(ImageLoader, IdentityIsTheFirstBuildIdNote) {
  TempDir dir;
  for (bool goFirst : {false, true}) {
    SCOPED_TRACE(goFirst ? "Go note first" : "GNU note first");
    ElfBuilder elf = OneSegment(0x10000000);
    elf.Put(0x300, "gnu-build-id");
    elf.Put(0x320, "go-build-id");
    auto gnu = [&] { elf.Section(".note.gnu.build-id", SHT_NOTE, 0, 0x300, 12); };
    auto go = [&] { elf.Section(".note.go.buildid", SHT_NOTE, 0, 0x320, 11); };
    if (goFirst) {
      go();
      gnu();
    } else {
      gnu();
      go();
    }
    elf.Write(dir / "noted");
    LoadedImage* image = Construct(dir / "noted");
    EXPECT_EQ(IdentityOf(*image), goFirst ? std::string("go-build-id", 12)
                                          : std::string("gnu-build-id", 13));
    ReleaseImageFile(*image);
  }
}

// Without a note, path and status identify the file: reading it (which
// moves its access time) keeps the identity, changing it does not.
TEST(ImageLoader, PathAndStatusIdentityIgnoresTheAccessTime) {
  TempDir dir;
  std::string path = dir / "plain";
  OneSegment(0x10000000).Write(path);
  auto identityNow = [&] {
    LoadedImage* image = Construct(path);
    std::string identity = IdentityOf(*image);
    ReleaseImageFile(*image);
    return identity;
  };
  std::string first = identityNow();
  ASSERT_EQ(first.size(), path.size() + 145);
  EXPECT_EQ(first.substr(0, path.size()), path);
  EXPECT_EQ(first.back(), '\0');

  // A read moves the access time (relatime does so while it is not newer
  // than the modification time).
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  struct timespec past[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  first = identityNow();  // the access time change above also moved the status time
  EXPECT_FALSE(tavo::test::ReadFileText(path).empty());
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_atim.tv_sec, 1000) << "the read left the access time alone";
  EXPECT_EQ(identityNow(), first);

  struct timespec modified[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), modified, 0), 0);
  EXPECT_NE(identityNow(), first);
}

// Slots are 0x400 bytes apart in an area of 0x190000 bytes just above the
// image; the 1601st slot grows the area in place by 0x4000.
TEST(ImageLoader, StubSlotsFillTheAreaThenGrowIt) {
  TempDir dir;
  LoadedImage* image = ImageWithText(dir, "stubs", 0x30000000);
  const uintptr_t site = image->highestSectionEnd;

  int32_t first = AllocateStubSlot(*image, site);
  ASSERT_NE(first, 0);
  EXPECT_EQ(image->stubEnd - image->stubStart, kStubAreaSize);
  for (size_t slot = 1; slot < kStubAreaSize / kStubSlotSize; ++slot) {
    ASSERT_EQ(AllocateStubSlot(*image, site), first + static_cast<int32_t>(slot * kStubSlotSize));
  }
  EXPECT_EQ(image->stubEnd - image->stubStart, kStubAreaSize);
  EXPECT_EQ(AllocateStubSlot(*image, site), first + static_cast<int32_t>(kStubAreaSize));
  EXPECT_EQ(image->stubEnd - image->stubStart, kStubAreaSize + kStubAreaGrowth);

  // A site beyond a 32-bit displacement gets no slot.
  EXPECT_EQ(AllocateStubSlot(*image, image->stubNext + 0x80000000ull), 0);
  munmap(reinterpret_cast<void*>(image->stubStart), image->stubEnd - image->stubStart);
  ReleaseImageFile(*image);
}

}  // namespace
