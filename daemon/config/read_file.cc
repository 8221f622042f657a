// Reading a file line by line, and a whole reading with its includes.
#include <cstdio>
#include <memory>

#include "daemon/config/reading.h"
#include "daemon/log/log.h"
#include "daemon/platform/locks.h"
#include "daemon/platform/system.h"

namespace tarvex {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kEndOfText = 0x1A;  // Ctrl-Z

}  // namespace

bool read_line_piece(std::FILE* file, std::string* piece) {
  piece->clear();
  while (piece->size() < kLinePieceLength) {
    int c = std::getc(file);
    if (c == EOF) break;
    // Read as OS/2 reads a text file: Ctrl-Z ends the file (its editors
    // append one), and a CR LF pair is one line feed, so it takes one place
    // of the piece (a line of 253 characters and CR LF is one piece).
    if (c == kEndOfText) {
      std::ungetc(c, file);  // stays the end for every later read
      break;
    }
    if (c == '\r') {
      const int next = std::getc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece->empty();
}

int read_config_file(Reading& r, const std::string& path) {
  if (r.include_depth > kMaxIncludeDepth) {
    log_message(kLogConfig, nullptr, "Includes nested deeper than %d levels, %s not read\n",
                kMaxIncludeDepth, path.c_str());
    return 1;
  }
  File file(std::fopen(path.c_str(), "r"));
  // A folder opens here but cannot be read as a file.
  if (platform::is_directory(file.get())) file.reset();
  if (!file) {
    log_message(kLogConfig, nullptr, "can't open file %s\n", path.c_str());
    return 1;
  }
  std::string piece;
  std::vector<std::string> tokens;
  for (int line = 1;; ++line) {
    if (!read_line_piece(file.get(), &piece)) {
      if (!std::ferror(file.get())) return 0;
    } else {
      const int count = preprocess_line(r, piece, &tokens);
      if (count == 0 || (count > 0 && dispatch_config_line(r, tokens) == 0)) continue;
    }
    log_message(kLogConfig, nullptr, "Syntax error at %s:%d\n", path.c_str(), line);
    return 1;
  }
}

std::unique_ptr<ParsedConfig> read_configuration(const std::string& path) {
  // Readings share the module registry; one at a time keeps its marks whole.
  static platform::Mutex reading_mutex;
  platform::MutexLock lock(reading_mutex);
  auto parsed = std::make_unique<ParsedConfig>();
  Reading reading(*parsed);
  if (read_config_file(reading, path) != 0) return nullptr;
  parsed->defines.clear();
  return parsed;
}

}  // namespace tarvex
