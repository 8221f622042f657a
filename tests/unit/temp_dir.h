// A folder of its own for each test, under the system's temporary folder
// ($TMPDIR when set), named after the test and removed with its contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <string>

namespace tarvex {

class TempDir {
 public:
  TempDir() {
    std::string name = "tarvex";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += std::string("-") + info->test_suite_name() + "-" + info->name();
    }
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    // Parameterised names can be long; the folder name must stay a valid one.
    name = name.substr(0, 120);
    std::string templ = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder at " << templ;
      return;
    }
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tarvex
