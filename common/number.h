// Whole numbers read from an argument, which is anyone's: one strict reader for every command;
// and a key written the one way every line shows it.
#pragma once

#include <sys/types.h>

#include <string_view>

// Reads `text` as a whole number in `base` (10 or 16, either case): digits only, at least one,
// no sign, blank or prefix, and no more than `most`. False, with *value unchanged, for anything
// else, an overflow of any width included.
bool parse_whole(std::string_view text, unsigned long long most, unsigned long long* value,
                 unsigned base = 10);

// Reads `text` as an int the way "%d" prints one: leading blanks and a sign allowed, trailing
// blanks tolerated (as strtol does), the digits as parse_whole reads them, within the range of
// an int.
bool parse_int(std::string_view text, int* value);

// Reads `text` as a span of seconds, written as people write one: whole seconds in decimal
// digits, then perhaps a point and more digits (0.25); no sign, blank, exponent or hexadecimal,
// and no more than `most` whole seconds. False, with *seconds unchanged, for anything else.
bool parse_seconds(std::string_view text, unsigned long long most, double* seconds);

// Reads a key as ipcs prints one: hexadecimal, with or without 0x, at most 32 bits.
bool parse_key(std::string_view text, key_t* key);

// A System V key as every line of every command writes it, and as ipcs and ipcrm take it: "0x"
// and eight lower-case hexadecimal digits, so that keys line up and one can be pasted into
// ipcrm -Q/-M or read back by parse_key. Held by value: `key_text(key).text` lives to the end of
// the statement that asked for it.
struct KeyText {
  char text[11];
};
KeyText key_text(key_t key);
