// A temporary folder for configuration files and a main log that the tests
// read back, so that every message a reading logs can be checked.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "daemon/config/reader.h"
#include "daemon/log/log.h"
#include "tests/unit/temp_dir.h"

namespace tarvex::testing {

using Check = std::function<void(const ParsedConfig&)>;

// One row of a table of readings: the file's text, whether it reads, a text
// expected in the log ("TOP" stands for the top file's path) and a check of
// what was read.
struct Case {
  const char* name;
  std::string text;
  bool ok;
  const char* message;
  Check check;
};

// Keeps the test listing readable: the case's name instead of its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    log_path_ = dir_ + "/main.log";
    log_set_main_file(log_path_);
    log_set_threshold(2);
  }
  void TearDown() override { log_set_main_file(""); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // Reads text as the top file; the log is emptied first.
  std::unique_ptr<ParsedConfig> read(const std::string& text) {
    clear_log();
    return read_configuration(write("top.cfg", text));
  }

  std::string log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Emptied in place: the log keeps its file open between messages.
  void clear_log() const { std::filesystem::resize_file(log_path_, 0); }

  // Reads c.text and checks the outcome, the message and what was read. A
  // rejected line is always reported as a syntax error too.
  void run_case(const Case& c) {
    auto parsed = read(c.text);
    const std::string log_text = log();
    EXPECT_EQ(parsed != nullptr, c.ok) << log_text;
    if (c.message) {
      std::string expected = c.message;
      if (auto at = expected.find("TOP"); at != std::string::npos) {
        expected.replace(at, 3, path("top.cfg"));
      }
      EXPECT_NE(log_text.find(expected), std::string::npos) << log_text;
    }
    if (c.ok && parsed && c.check) c.check(*parsed);
    if (!c.ok) {
      EXPECT_NE(log_text.find("Syntax error at"), std::string::npos) << log_text;
    }
  }

  TempDir tmp_;
  std::string dir_;
  std::string log_path_;
};

}  // namespace tarvex::testing
