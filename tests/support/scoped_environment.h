#pragma once

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace lumra::testing_support {

// Sets (or, given no value, removes) one environment variable for the life of the object
// and then puts back what was there. The process environment is shared, so set it only
// while no other thread of the test reads it.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    apply(value);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable() { apply(previous_); }

 private:
  void apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
};

// This process's environment for a child, with `replaced` ("NAME=value" each) in place of
// any entries of those names.
inline std::vector<std::string> environment_with(const std::vector<std::string>& replaced) {
  std::vector<std::string> environment = replaced;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool is_replaced = std::ranges::any_of(replaced, [&](const std::string& own) {
      return text.starts_with(std::string_view(own).substr(0, own.find('=') + 1));
    });
    if (!is_replaced) environment.emplace_back(text);
  }
  return environment;
}

}  // namespace lumra::testing_support
