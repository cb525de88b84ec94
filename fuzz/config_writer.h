// Writes settings out as a configuration file, every choice of form taken from fuzz bytes: the
// letter case of section names and keys, white space (Unicode too) around every part, LF or
// CRLF line ends, sections split, repeated and revisited, values that later lines override,
// port numbers and real-time priorities with signs and leading zeros, addresses in each of their text forms, and lines
// that a reader must pass over (comments, unknown sections and keys, keys outside their
// section, port values that are no number, priorities that are none or out of range, allowfrom values that are no address, look-alike
// section lines).
//
// The writer states what it means, not how a reader gets there: `settings` is the record the
// file stands for. One thread; nothing is shared.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "settings/info.h"

namespace duskvale::fuzz {

struct writtenConfig {
  std::string text;                   // the file
  infoState settings;                 // what reading the file into the defaults must give
  std::vector<std::string> unusable;  // the allowfrom values that are no address, in file order
};

writtenConfig writeConfig(FuzzedDataProvider& choices);

}  // namespace duskvale::fuzz
