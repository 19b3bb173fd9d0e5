// DynamicStreambuf: the face of an output stream buffer on a download ring,
// so that a response body can be written into a chunk as into any stream.
// Bulk writes (sputn) go straight into the ring and are visible at once;
// single characters (sputc) collect in a put area inside the current block
// and become visible at sync or when the put area overflows. Input through
// the stream buffer is refused: readers use the ring (or QKStream::pread).
//
// QKStream: the iostream handed to whoever writes a download. It never owns
// a DynamicStreambuf it was built on; a buffer someone else installed into
// it (rdbuf) is deleted with the stream.
//
// The writing side belongs to one thread; the ring's readers may be any.
#pragma once

#include <cstdint>
#include <iostream>
#include <streambuf>

#include "read/DownloadRing.h"

class DynamicStreambuf : public std::streambuf, public DynamicCircularBufferSWMR {
 public:
  // expected as for the ring: the bytes it is to receive, 0 when unknown.
  explicit DynamicStreambuf(uint32_t blockSize, uint64_t expected = 0);
  // On the caller's storage of length bytes, as the ring's.
  DynamicStreambuf(uint32_t blockSize, char* storage, uint64_t length);

  // Puts the put area at the ring's write position again, e.g. after Reset.
  virtual void ResetPutArea();

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  int sync() override;
  std::streamsize showmanyc() override;
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  // Publishes the characters collected in the put area.
  void CommitPutArea();
  pos_type OutputPosition(std::ios_base::openmode which, const char* warning);
};

class QKStream : public std::iostream {
 public:
  explicit QKStream(std::streambuf* buffer) : std::iostream(buffer) {}
  ~QKStream() override;

  // The ring's ReadAt when the stream's buffer is a DynamicStreambuf, else -1.
  [[nodiscard]] int64_t pread(char* dst, uint64_t offset, uint64_t length);
};
