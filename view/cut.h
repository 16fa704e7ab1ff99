// Texts from outside, quoted and shown safely within a number of columns, and the columns a
// line may take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The fewest columns a quoted text is given, however wide what stands before it.
constexpr std::size_t kLeast = 24;

// `bytes` quoted and shown safely in at most `room` columns (callers give at least kLeast); cut
// short, it says its full length. It is cut while it is built, so a text of any size costs only
// what is shown.
std::string quoted(std::string_view bytes, std::size_t room);

// The columns a line may take: the terminal's width, else $COLUMNS, else 80; at most 65535.
std::size_t terminal_width();

// "1 byte", "2 bytes".
std::string plural(unsigned long n, const char* one, const char* many);
