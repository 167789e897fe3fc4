#pragma once

// The tools' command lines, parsed by CLI11 with the conventions people expect: --help
// prints the usage on standard output and ends the program with 0, --version prints the
// program's name and version, and a wrong argument is named on standard error and ends
// the program with 2. The checks shared by several tools are here too.

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "platform/url.h"

namespace command_line {

// Adds --version, which prints `program` and the project's version.
inline void addVersion(CLI::App& app, const std::string& program) {
  app.set_version_flag("--version", program + " " + ZEZ_VERSION);
}

// The exit status when the program ends here (0 after --help or --version, 2 after a wrong
// argument, each printed), none when it goes on.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::RequiredError& error) {
    // CLI11 reports a missing option before an unknown one; the misspelt name is the one
    // to show, since it is often why the other seems missing.
    if (const auto unknown = app.remaining(true); !unknown.empty()) {
      app.exit(CLI::ExtrasError(app.get_name(), unknown));
    } else {
      app.exit(error);
    }
    return 2;
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
}

// A problem found after parsing, in the same form as CLI11's own: named on standard error
// with a pointer to --help; the exit status is 2.
inline int usageError(const std::string& problem) {
  std::cerr << problem << "\nRun with --help for more information.\n";
  return 2;
}

// A ws or wss URL, as the signaling options take it.
inline const CLI::Validator& url() {
  static const CLI::Validator validator(
      [](const std::string& text) -> std::string {
        return platform::Url::parse(text) ? std::string() : "\"" + text + "\" is not a URL";
      },
      "URL");
  return validator;
}

}  // namespace command_line
