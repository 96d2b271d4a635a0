#pragma once
// Runs the shell command lines that change the system's network settings, with administrator
// rights: directly when the daemon is root, through the platform's password prompt otherwise.
// Also holds the small child-process runner and the choice of command set shared by the
// system-integration modules.

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "platform/platform.hpp"

namespace velarin::privilege {

// Which tools the system-integration modules drive.
using Platform = platform::Platform;

// The set the daemon was built for; VELARIN_PLATFORM=darwin forces the macOS set anywhere.
inline Platform CurrentPlatform() { return platform::Current(); }

// Runs one already-quoted shell command line with administrator rights. On success the
// combined standard output and error of the command is returned.
Result<std::string> Run(const std::string& line);

// Runs one shell command line with /bin/sh as the daemon's own user (no elevation), with the
// same error form as a root run: "<line>: <process error> (<output>)".
Result<std::string> RunDirect(const std::string& line);

// Escapes a command line for an AppleScript string literal: backslashes first, then quotes.
std::string appleScriptEscape(std::string_view line);
// do shell script "<escaped line>" with administrator privileges
std::string appleScript(std::string_view line);
// The argument vector Run executes (argv[0] is looked up on PATH when it has no slash).
std::vector<std::string> runnerArgv(Platform platform, bool root, const std::string& line);

// One finished child process.
struct ProcessResult {
  std::string output;  // standard output, plus standard error when it was asked for
  std::string error;   // empty on success; else "exit status 1", "signal: killed",
                       // or why the program could not be started
  bool ok() const { return error.empty(); }
};

// Runs argv without a shell and waits for it. Standard input is the null device; standard
// error goes into the output when withStderr is set and to the null device otherwise.
ProcessResult Exec(const std::vector<std::string>& argv, bool withStderr);

// Full path of an executable found on PATH, or empty.
std::string lookPath(const std::string& name);

// Leading and trailing white space removed.
std::string trimSpace(std::string_view s);

}  // namespace velarin::privilege
