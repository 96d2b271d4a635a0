#pragma once
// Files written whole or not at all: a temporary file in the same folder, flushed, then renamed
// over the target; the owner rules of files a daemon run as root creates; and the clean-up of
// the temporary files that writes killed midway leave behind. Used by the config store and the
// journal.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace velarin::atomicfile {

// Writes bytes to path atomically. A new file gets mode 0600; an existing file keeps its mode.
// Run as root, the file takes the owner and group of the file it replaces or of its folder, so
// that the plain daemon that runs next can still use it.
Result<void> Write(const std::string& path, std::string_view bytes);
// The same with the content handed over in pieces by produce.
using Producer = std::function<void(const std::function<void(std::string_view)>&)>;
Result<void> Write(const std::string& path, const Producer& produce);

// For a file that must stay private to the process that writes it: always mode 0600 and owned
// by the writer, whatever the file it replaces or its folder have.
Result<void> WritePrivate(const std::string& path, std::string_view bytes);

// Removes the temporary files that writes of file killed midway left beside it: only regular
// files of exactly the temporary name form, and none that a live write still holds locked.
void RemoveStaleTemps(const std::string& file);

// The whole content of a file. Errors read "open <path>: <reason>" or "read <path>: ...".
Result<std::string> Read(const std::string& path);

// Makes dir and its missing parents (mode 0755); run as root, each new folder takes the owner
// of the folder it is made in. Errors name the step and the folder.
Result<void> MakeDirs(const std::filesystem::path& dir);

}  // namespace velarin::atomicfile
