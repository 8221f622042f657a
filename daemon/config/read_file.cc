// Reading a file line by line, and a whole reading with its includes.
#include <cstdio>

#include "daemon/config/reading.h"
#include "daemon/config/values.h"
#include "daemon/log/log.h"
#include "daemon/platform/files.h"
#include "daemon/platform/locks.h"

namespace tarvex {
namespace {

constexpr int kEndOfText = 0x1A;  // Ctrl-Z

// Opens a file to read as configuration: a regular file within the size
// limit. Anything else is refused with its reason and "can't open file".
platform::FilePtr open_config_file(const std::string& path) {
  platform::RegularFile f;
  const platform::OpenResult result = platform::open_regular_file(path, &f);
  if (const std::string why = platform::open_failure_text(path, result, f); !why.empty()) {
    log_message(kLogConfig, nullptr, "%s\n", why.c_str());
  } else if (f.size > kMaxConfigFileSize) {
    log_message(kLogConfig, nullptr, "%s is larger than %lld bytes\n", path.c_str(),
                static_cast<long long>(kMaxConfigFileSize));
    f.file.reset();
  }
  if (!f.file) log_message(kLogConfig, nullptr, "can't open file %s\n", path.c_str());
  return std::move(f.file);
}

bool starts_comment(char c) { return c == ';' || c == '#'; }

}  // namespace

bool read_raw_line(std::FILE* file, RawLine* line, int64_t* consumed) {
  line->text.clear();
  line->too_long = false;
  bool any = false;
  for (;;) {
    int c = std::getc(file);
    if (c == EOF) break;
    // Read as OS/2 reads a text file: Ctrl-Z ends the file (its editors
    // append one), and a CR LF pair is one line end.
    if (c == kEndOfText) {
      std::ungetc(c, file);  // stays the end for every later read
      break;
    }
    ++*consumed;
    any = true;
    if (c == '\n') break;
    if (c == '\r') {
      const int next = std::getc(file);
      if (next == '\n') {
        ++*consumed;
        break;
      }
      if (next != EOF) std::ungetc(next, file);
    }
    // The rest of an over-long line is counted but not kept.
    if (line->text.size() <= kLineLimit) {
      line->text.push_back(static_cast<char>(c));
    } else {
      line->too_long = true;
    }
  }
  if (line->text.size() > kLineLimit) line->too_long = true;
  return any;
}

bool long_line_is_comment(std::string_view text, std::string* kept) {
  if (text.empty()) return false;
  if (text[0] == ';') {
    kept->assign(1, ';');
    return true;
  }
  if (text[0] == '#') {
    // Directives are no comments, whatever their length.
    size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    if ((text.size() >= 8 && iequals(text.substr(0, 8), "#include")) || iequals(word, "#define") ||
        iequals(word, "#undef")) {
      return false;
    }
    kept->assign(1, '#');
    return true;
  }
  // A word that begins with ";" or "#" within the limit ends the line there.
  for (size_t i = 1; i < text.size() && i < kLineLimit; ++i) {
    if (starts_comment(text[i]) && text[i - 1] == ' ') {
      *kept = std::string(text.substr(0, i + 1));
      return true;
    }
  }
  return false;
}

namespace {

// The text of a line read from path, or false, with the reason logged, when
// the file grew over its limit or the line is too long to be a comment.
bool line_text_fits(RawLine& raw, int64_t consumed, const std::string& path, int line,
                    std::string* text) {
  // The size is checked as the file is read too: it may grow meanwhile.
  if (consumed > kMaxConfigFileSize) {
    log_message(kLogConfig, nullptr, "%s is larger than %lld bytes\n", path.c_str(),
                static_cast<long long>(kMaxConfigFileSize));
    return false;
  }
  *text = std::move(raw.text);
  if (raw.too_long && !long_line_is_comment(*text, text)) {
    log_message(kLogConfig, nullptr, "Line too long at %s:%d, more than %zu characters\n",
                path.c_str(), line, kLineLimit);
    return false;
  }
  return true;
}

// A tab inside a word says more than any reason the word's section gives.
Reason with_tab_hint(Reason verdict, Tokens tokens) {
  if (verdict.accepted()) return verdict;
  for (const std::string& t : tokens) {
    if (t.find('\t') != std::string::npos)
      return "a tab inside " + quoted(t) + ": only spaces separate words";
  }
  return verdict;
}

// Preprocesses and applies one line; false, with its syntax error logged,
// when it is refused. The observer sees every line, with its reason.
bool take_line(Reading& r, const std::string& path, int line, std::string text,
               std::vector<std::string>& tokens, int* lines_with_tokens) {
  const Section section = r.section;  // the line's own, before a header changes it
  const int count = preprocess_line(r, std::move(text), &tokens);
  Reason verdict = count < 0 ? Reason::logged() : Reason();
  if (count > 0) {
    ++*lines_with_tokens;
    verdict = with_tab_hint(dispatch_config_line(r, tokens), tokens);
  }
  if (!verdict.accepted())
    log_message(kLogConfig, nullptr, "Syntax error at %s:%d\n", path.c_str(), line);
  if (r.observer) {
    const Tokens seen = count > 0 ? Tokens(tokens) : Tokens();
    r.observer->on_line(LineEvent{path, line, section, seen, verdict, r.parsed});
  }
  return verdict.accepted();
}

}  // namespace

bool read_config_file(Reading& r, const std::string& path) {
  if (r.include_depth > kMaxIncludeDepth) {
    log_message(kLogConfig, nullptr, "Includes nested deeper than %d levels, %s not read\n",
                kMaxIncludeDepth, path.c_str());
    return false;
  }
  platform::FilePtr file = open_config_file(path);
  if (!file) return false;
  RawLine raw;
  std::vector<std::string> tokens;
  int64_t consumed = 0;
  int lines_with_tokens = 0;
  auto file_end = [&](bool whole) {
    if (r.observer) r.observer->on_file_end(path, lines_with_tokens, whole);
    return whole;
  };
  auto give_up = [&](int line) {
    log_message(kLogConfig, nullptr, "Syntax error at %s:%d\n", path.c_str(), line);
    return file_end(false);
  };
  for (int line = 1;; ++line) {
    if (!read_raw_line(file.get(), &raw, &consumed)) {
      if (std::ferror(file.get())) return give_up(line);
      return file_end(true);
    }
    std::string text;
    if (!line_text_fits(raw, consumed, path, line, &text)) return give_up(line);
    if (!take_line(r, path, line, std::move(text), tokens, &lines_with_tokens)) {
      return file_end(false);
    }
  }
}

std::unique_ptr<ParsedConfig> read_configuration(const std::string& path, ReadObserver* observer) {
  // Readings share the module registry; one at a time keeps its marks whole.
  static platform::Mutex reading_mutex;
  platform::MutexLock lock(reading_mutex);
  auto parsed = std::make_unique<ParsedConfig>();
  Reading reading(*parsed, observer);
  if (!read_config_file(reading, path)) return nullptr;
  parsed->defines.clear();
  return parsed;
}

}  // namespace tarvex
