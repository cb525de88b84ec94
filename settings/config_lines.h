// How the configuration file is cut into lines and how each line is read: shared by the
// reader that fills `info` and by the check that reports on a file, so that both see exactly
// the same lines, sections, keys and values.
//
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "settings/error.h"

namespace duskvale {

// One line of the file as the reader sees it.
struct configLine {
  enum class kind { empty, comment, section, key, other };
  kind what = kind::empty;
  std::string section;     // section: the new current section, trimmed and upper case
  std::string key;         // key: trimmed and lower case
  std::string_view value;  // key: everything after the first "=", trimmed; points into the line
};

// Reads one line (without its line end). Tested in this order: empty after trimming; a comment
// ("#" or ";" first); a section line ("[" first and "]" last, even with "=" inside); a key line
// (holds "="); anything else.
configLine classifyLine(std::string_view raw);

// The longest line the file may hold, without its newline (a carriage return counts).
inline constexpr size_t kMaxConfigLine = 65535;

// Hands every line of the file open on `fd` to `sink`, in order, with its number (from 1),
// without its newline and without a carriage return just before the newline. The last line
// needs no newline. Stops at the first read fault or at the first line longer than
// kMaxConfigLine and returns it as the error ("read <path>: ..."). Reads through one buffer of
// 64 KiB whatever the file's size.
using configLineSink = std::function<void(size_t number, std::string_view line)>;
failure readConfigLines(int fd, const std::string& path, const configLineSink& sink);

}  // namespace duskvale
