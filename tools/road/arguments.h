#pragma once

// The command lines of the road's programs: "--name value" pairs and bare "--switch"es
// after an optional command word. A flag that is not known, a missing value or a number
// that does not read ends the program with its usage text.

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace road {

class Arguments {
 public:
  // `valued` and `switches` name the flags without their dashes.
  Arguments(int argc, char** argv, int first, std::set<std::string> valued, std::set<std::string> switches,
            std::string usage)
      : usage_(std::move(usage)) {
    for (int i = first; i < argc; ++i) {
      const std::string word = argv[i];
      if (!word.starts_with("--")) fail("unexpected \"" + word + "\"");
      const std::string name = word.substr(2);
      if (switches.contains(name)) {
        switches_.insert(name);
      } else if (valued.contains(name)) {
        if (i + 1 >= argc) fail(word + " needs a value");
        values_[name] = argv[++i];
      } else {
        fail("unknown option " + word);
      }
    }
  }

  [[noreturn]] void fail(const std::string& problem) const {
    std::cerr << problem << "\n" << usage_;
    std::exit(2);
  }

  bool has(const std::string& name) const { return switches_.contains(name) || values_.contains(name); }
  std::optional<std::string> value(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  std::string required(const std::string& name) const {
    auto found = value(name);
    if (!found) fail("--" + name + " is required");
    return *found;
  }
  double number(const std::string& name, double fallback) const {
    const auto text = value(name);
    if (!text) return fallback;
    try {
      std::size_t used = 0;
      const double read = std::stod(*text, &used);
      if (used == text->size() && read >= 0) return read;
    } catch (const std::exception&) {
    }
    fail("--" + name + " needs a non-negative number, not \"" + *text + "\"");
  }

 private:
  std::string usage_;
  std::map<std::string, std::string> values_;
  std::set<std::string> switches_;
};

}  // namespace road
