// Text rules of the configuration file: white space, letter case, port numbers and addresses.
//
// Pure functions over the bytes of one line; any thread may call them. Kept apart from the
// reader so that each rule can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/info.h"

namespace duskvale {

// `s` without leading and trailing white space. White space is the ASCII set (tab, newline,
// vertical tab, form feed, carriage return, space) and every other Unicode White_Space code
// point in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). A byte-order mark (U+FEFF) is not white space. The result points into `s`.
std::string_view trimSpace(std::string_view s);

// `s` with ASCII letters changed to upper / lower case; other bytes are kept.
std::string asciiUpper(std::string_view s);
std::string asciiLower(std::string_view s);

// A port value, and the file's other whole numbers (DUSKVALE.rtpriority): an optional "+" or "-", then one or more decimal digits (leading zeros
// allowed), within -2147483648..2147483647. Anything else gives nothing.
std::optional<int32_t> parsePort(std::string_view s);

// An address value: IPv4 dotted decimal (four fields 0..255, none with a leading zero) or IPv6
// text (with "::" and an optional dotted IPv4 tail), without a zone suffix. IPv4 comes back
// as its IPv4-mapped IPv6 form. Anything else gives nothing.
std::optional<ipAddress> parseAddress(const std::string& s);

// An allowfrom value: an address as parseAddress takes it, or a subnet, the address followed by
// "/" and a prefix length in decimal without leading zeros, 0 to 32 for an IPv4 address and 0 to
// 128 for IPv6 ("192.168.1.0/24", "fd00::/8"). Host bits set below the prefix are cleared
// ("192.168.1.7/24" is 192.168.1.0/24): `hostBitsSet`, when given, says whether there were any.
// Anything else gives nothing.
std::optional<allowedNet> parseAllowed(std::string_view s, bool* hostBitsSet = nullptr);

// Why an allowfrom value gives nothing: "the prefix length is out of range (0 to 32 for IPv4)"
// and the like for a subnet whose address is sound, empty when it is no address at all.
std::string allowedProblem(std::string_view s);

// An allow-list entry as people write it: the address alone for a single one, else
// "address/prefix" with an IPv4 prefix counted in IPv4 bits ("10.0.0.0/8", "fd00::/8").
std::string allowedText(const allowedNet& n);

// `s` fit for a console line: each control byte (NUL, escape, newline...) as \xNN, so that a
// path read from the file cannot garble a terminal or split a line; the rest as it is.
std::string printable(std::string_view s);

// An address as people write it: dotted decimal for an IPv4(-mapped) address, the standard
// IPv6 text otherwise ("192.0.2.10", "2001:db8::10").
std::string addressText(const ipAddress& a);

}  // namespace duskvale
