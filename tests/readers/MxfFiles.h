// Real MXF files for the readers' tests, made by ffmpeg in a folder of the
// test: a long-GOP (variable-rate) file of about 35 KB and a D-10
// (constant-rate) file of about 1.5 MB. Written to seekable files, since
// ffmpeg writing to a pipe leaves the header partition open.
#pragma once

#include <string>

#include "tests/support/TestEnv.h"

namespace tavo::test {

inline bool HaveFfmpeg() {
  int status = -1;
  RunCommand("command -v ffmpeg >/dev/null 2>&1", &status);
  return status == 0;
}

// Makes both files in dir; false when ffmpeg is missing or fails.
inline bool MakeMxfFiles(const std::string& dir, std::string* vbr, std::string* cbr) {
  if (!HaveFfmpeg()) return false;
  *vbr = dir + "/vbr.mxf";
  *cbr = dir + "/cbr.mxf";
  int status = -1;
  RunCommand("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v mpeg2video "
             "-b:v 1M -f mxf " + *vbr,
             &status);
  if (status != 0) return false;
  RunCommand("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=720x608:rate=25 -frames:v 10 -c:v "
             "mpeg2video -pix_fmt yuv422p -g 1 -minrate 30M -maxrate 30M -b:v 30M -bufsize 1200000 "
             "-rc_init_occupancy 1200000 -flags +ildct+ilme -top 1 -dc 10 -intra_vlc 1 -non_linear_quant 1 "
             "-qmin 1 -qmax 3 -f mxf_d10 " + *cbr,
             &status);
  return status == 0;
}

}  // namespace tavo::test
