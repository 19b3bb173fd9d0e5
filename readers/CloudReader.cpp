/*
 * Gives the readers printable type names, random hex ids and a diagnostic log that cuts long text
 * into bounded pieces.
 */
#include "readers/CloudReader.h"

#include <random>

#include "common/CloudLog.h"

namespace {
constexpr size_t kDiagnosticPiece = 1536;
}

const char* ReaderTypeName(int type) {
  switch (type) {
    case kInterleavedReader: return "ilvd";
    case kClusterReaderType: return "cluster";
    case kSkipAwareReader: return "skipAware";
    case kHybridInterleavedCluster: return "hybrid_ilvd_clst";
    case kHybridClusterInterleaved: return "hybrid_clst_ilvd";
    case kHybridSkipCluster: return "hybrid_skip_clst";
    case kHybridClusterSkip: return "hybrid_clst_skip";
    default: return "unknown";
  }
}

std::string MakeReaderId(int count) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Source and generator are local to the call, so threads making ids at once share no generator
  // state.
  std::random_device source("/dev/urandom");
  std::mt19937 generator(source());
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < count; ++i) id += kDigits[digit(generator)];
  return id;
}

CloudReader::CloudReader() : id_(MakeReaderId(15)) {}

std::vector<std::string> DiagnosticPieces(const std::string& text) {
  std::vector<std::string> pieces;
  // Cuts by byte count, even inside a line; substr shortens the last piece, so 4000 bytes give
  // 1536, 1536 and 928.
  for (size_t at = 0; at < text.size(); at += kDiagnosticPiece) pieces.push_back(text.substr(at, kDiagnosticPiece));
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

void CloudReader::PrintDiagnostics(const std::string& text) {
  // The piece is an argument, so percent signs in it are not read as formats.
  for (const std::string& piece : DiagnosticPieces(text)) CloudLogPrintf(LOG_DIAG, "\n%s", piece.c_str());
}
