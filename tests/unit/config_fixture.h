// A temporary folder for configuration files and a main log that the tests
// read back, so that every message a reading logs can be checked.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "daemon/config/reader.h"
#include "daemon/log/log.h"

namespace tarvex::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvex-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/main.log";
    log_set_main_file(log_path_);
    log_set_threshold(2);
  }
  void TearDown() override {
    log_set_main_file("");
    std::filesystem::remove_all(dir_);
  }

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
  void clear_log() const { std::filesystem::remove(log_path_); }

  std::string dir_;
  std::string log_path_;
};

}  // namespace tarvex::testing
